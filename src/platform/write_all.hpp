// The loop that hands a buffer to a file, a pipe or a console until every
// byte is taken. The one place that turns a write taking nothing into
// "failed to write whole buffer".
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "platform/io_error.hpp"

namespace converter::platform {

// What one write call did: took `bytes` (possibly fewer than offered), or was
// interrupted by a signal before it took anything.
struct Written {
  std::size_t bytes = 0;
  bool interrupted = false;
};

// A write of a whole buffer that stopped: `taken` bytes of it were written
// before `error`.
struct StoppedWrite {
  std::size_t taken;
  IoError error;
};

// Calls `write_some(rest)` until all of `bytes` is taken: the rest of a short
// write is offered again, an interrupted write is repeated, a write that takes
// nothing fails with IoError::write_zero(), any other error is returned.
// `taken`, when given, counts the bytes written.
template <class WriteSome>
std::expected<void, IoError> write_all(std::string_view bytes, WriteSome&& write_some,
                                       std::size_t* taken = nullptr) {
  while (!bytes.empty()) {
    std::expected<Written, IoError> step = write_some(bytes);
    if (!step) return std::unexpected(std::move(step.error()));
    if (step->interrupted) continue;
    if (step->bytes == 0) return std::unexpected(IoError::write_zero());
    const std::size_t n = step->bytes < bytes.size() ? step->bytes : bytes.size();
    if (taken != nullptr) *taken += n;
    bytes.remove_prefix(n);
  }
  return {};
}

}  // namespace converter::platform
