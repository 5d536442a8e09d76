// A Windows handle that closes itself, and the write loop over one. Shared by
// the Windows platform files; the only header besides wide.hpp that includes
// windows.h.
#pragma once

#include <windows.h>

#include <algorithm>
#include <expected>
#include <string_view>
#include <utility>

#include "platform/io_error.hpp"
#include "platform/write_all.hpp"

namespace converter::platform::windows {

// Owns a handle; move-only.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) noexcept : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const noexcept { return h_; }
  bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset() noexcept {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

// Every file is opened so that other programs may still read, write and
// delete it.
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile take at most a DWORD; calls stay well below it.
inline constexpr std::size_t IO_CHUNK = std::size_t{1} << 30;

// One WriteFile call as a write step.
inline std::expected<Written, IoError> write_some(HANDLE h, std::string_view bytes) {
  DWORD written = 0;
  if (!::WriteFile(h, bytes.data(), DWORD(std::min(bytes.size(), IO_CHUNK)), &written, nullptr)) {
    return std::unexpected(IoError::last_os_error());
  }
  return Written{written, false};
}

inline std::expected<void, IoError> write_all(HANDLE h, std::string_view bytes) {
  return platform::write_all(bytes, [h](std::string_view rest) { return write_some(h, rest); });
}

}  // namespace converter::platform::windows
