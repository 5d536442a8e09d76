#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.hpp"

namespace converter::platform {
namespace {

std::expected<void, IoError> write_fd(int fd, std::string_view bytes) {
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
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

}  // namespace

void guard_standard_streams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // Takes the lowest free descriptor, which is `fd` itself.
      const int sink = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (sink >= 0 && sink != fd) ::close(sink);
    }
  }
}

std::expected<void, IoError> write_stdout(std::string_view bytes) {
  return write_fd(STDOUT_FILENO, bytes);
}

void write_stderr(std::string_view bytes) noexcept { (void)write_fd(STDERR_FILENO, bytes); }

}  // namespace converter::platform
