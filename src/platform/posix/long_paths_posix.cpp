#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "platform/posix/fd.hpp"
#include "platform/posix/long_paths.hpp"

namespace converter::platform::posix {
namespace {

// Opens the folder that holds the last component of a long `path` and
// leaves that component in `last`. Returns AT_FDCWD for a path short enough
// to be used whole, and -1 (with errno set) on failure.
int open_parent_of_long_path(std::string_view path, Fd& holder, std::string& last) noexcept {
  if (path.size() < PATH_MAX) {
    last.assign(path);
    return AT_FDCWD;
  }
  int dir = AT_FDCWD;
  std::string run;
  while (path.size() >= PATH_MAX) {
    // The longest run of whole components that fits into one path.
    const std::size_t cut = path.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    run.assign(path.substr(0, cut));
    Fd next(::openat(dir, run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return -1;
    holder = std::move(next);
    dir = holder.get();
    path.remove_prefix(cut + 1);
  }
  last.assign(path);
  return dir;
}

}  // namespace

int open_path(const char* path, int flags, mode_t mode) noexcept {
  try {
    Fd holder;
    std::string last;
    const int dir = open_parent_of_long_path(path, holder, last);
    if (dir == -1) return -1;
    return ::openat(dir, last.c_str(), flags, mode);
  } catch (...) {  // a std::string that could not grow
    errno = ENOMEM;
    return -1;
  }
}

int stat_path(const char* path, struct stat* st, Links links) noexcept {
  try {
    Fd holder;
    std::string last;
    const int dir = open_parent_of_long_path(path, holder, last);
    if (dir == -1) return -1;
    return ::fstatat(dir, last.c_str(), st, links == Links::Follow ? 0 : AT_SYMLINK_NOFOLLOW);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

}  // namespace converter::platform::posix
