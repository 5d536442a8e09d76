// A file descriptor that closes itself, and the write loop over one. Shared
// by the POSIX platform files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>
#include <utility>

#include "platform/io_error.hpp"
#include "platform/write_all.hpp"

namespace converter::platform::posix {

// Owns a descriptor; move-only. -1 holds nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One write(2) call as a write step.
inline std::expected<Written, IoError> write_some(int fd, std::string_view bytes) {
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n >= 0) return Written{static_cast<std::size_t>(n), false};
  if (errno == EINTR) return Written{0, true};
  return std::unexpected(IoError::last_os_error());
}

inline std::expected<void, IoError> write_all(int fd, std::string_view bytes,
                                              std::size_t* taken = nullptr) {
  return platform::write_all(
      bytes, [fd](std::string_view rest) { return write_some(fd, rest); }, taken);
}

}  // namespace converter::platform::posix
