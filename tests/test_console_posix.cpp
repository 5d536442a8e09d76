// The standard streams as the program finds them at its start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/console.hpp"

namespace converter::platform {
namespace {

// A closed standard stream becomes a sink of its own, /dev/null, so that no
// file the program opens later takes its place: a diagnostic meant for
// standard error never lands in log.txt or a summary file.
TEST(GuardStandardStreams, AClosedStreamBecomesASinkNoFileCanTakeItsPlace) {
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1, 2}, {1, 2}};
  for (const auto& closed : cases) {
    std::string what;
    for (const int fd : closed) what += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + what);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (const int fd : closed) ::close(fd);
      guard_standard_streams();
      // Each stream is open on /dev/null or as it was; a file opened now
      // comes after them.
      int failed = 0;
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) failed |= 1 << fd;
      }
      for (const int fd : closed) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != ::makedev(1, 3)) {
          failed |= 8;
        }
      }
      const int next = ::open("/", O_RDONLY | O_DIRECTORY);
      if (next <= 2) failed |= 16;
      ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2, 4: a stream not open; 8: not /dev/null; "
                                         "16: a file took a stream's place";
  }
}

}  // namespace
}  // namespace converter::platform
