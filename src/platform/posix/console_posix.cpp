#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/console.hpp"
#include "platform/posix/fd.hpp"

namespace converter::platform {

void guard_standard_streams() noexcept {
  // A pipe whose reader has gone is an ordinary write error (EPIPE), reported
  // like any other failed console write, not a signal that ends the process;
  // so is a write beyond the file-size limit (EFBIG, "File too large").
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // Takes the lowest free descriptor, which is `fd` itself.
      const int sink = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (sink >= 0 && sink != fd) ::close(sink);
    }
  }
}

std::expected<void, StoppedWrite> write_stdout(std::string_view bytes) {
  std::size_t taken = 0;
  auto written = posix::write_all(STDOUT_FILENO, bytes, &taken);
  if (!written) return std::unexpected(StoppedWrite{taken, std::move(written.error())});
  return {};
}

void write_stderr(std::string_view bytes) noexcept { (void)posix::write_all(STDERR_FILENO, bytes); }

}  // namespace converter::platform
