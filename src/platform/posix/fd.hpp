// Descriptor helpers shared by the POSIX platform files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>

#include "platform/io_error.hpp"

namespace converter::platform::posix {

// Writes all of `bytes`, repeating after short and interrupted writes; a
// write that takes nothing is "failed to write whole buffer".
inline std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) {
      return std::unexpected(
          IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace converter::platform::posix
