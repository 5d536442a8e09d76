// UTF-8 <-> UTF-16 for the Windows platform files, and a RAII handle.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io_error.hpp"

namespace converter::platform::windows {

// UTF-16 from the system as UTF-8, with U+FFFD for unpaired surrogates.
std::string to_utf8(std::wstring_view wide);

// UTF-8 as UTF-16; invalid bytes become U+FFFD.
std::wstring to_wide(std::string_view utf8);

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

// Writes all of `bytes` to `h`, repeating after short writes; a write that
// takes nothing is "failed to write whole buffer". Defined in text_windows.cpp.
std::expected<void, IoError> write_all(HANDLE h, std::string_view bytes);

// Every file is opened so that other programs may still read, write and
// delete it.
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace converter::platform::windows
