#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include "platform/posix/fd.hpp"
#include "platform/posix/long_paths.hpp"

namespace converter::platform::posix {
namespace {

// Opens, from `dir`, the folder that holds the last run of components of
// `path` that fits into one path, with `open_folder(dir, run)` for each run
// before it, and leaves that last run in `last`. Returns `dir` itself for a
// path short enough to be used whole, and -1 (with errno set) on failure.
template <class OpenFolder>
int open_parent_of_long_path(int dir, std::string_view path, Fd& holder, std::string& last,
                             OpenFolder open_folder) {
  std::string run;
  while (path.size() >= PATH_MAX) {
    // The longest run of whole components that fits into one path.
    const std::size_t cut = path.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    run.assign(path.substr(0, cut));
    Fd next(open_folder(dir, run));
    if (!next.valid()) return -1;
    holder = std::move(next);
    dir = holder.get();
    path.remove_prefix(cut + 1);
  }
  last.assign(path);
  return dir;
}

int open_parent_of_long_path(std::string_view path, Fd& holder, std::string& last) {
  return open_parent_of_long_path(
      AT_FDCWD, path, holder, last, [](int dir, const std::string& run) {
        return ::openat(dir, run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      });
}

// One run of components (shorter than PATH_MAX) below `dir`, no link
// followed. Where the kernel resolves it in one call (openat2), it does;
// elsewhere one component at a time, each refused when it is a link.
int open_run_beneath(int dir, const std::string& run, int flags, Resolve resolve) {
#ifdef SYS_openat2
  static std::atomic<bool> one_call{true};
  if (resolve == Resolve::ByKernel && one_call.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, dir, run.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    one_call.store(false, std::memory_order_relaxed);
  }
#endif
  Fd holder;
  std::string_view rest = run;
  std::string name;
  for (;;) {
    const std::size_t slash = rest.find('/');
    name.assign(rest.substr(0, slash));
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string_view::npos) return ::openat(dir, name.c_str(), flags | O_NOFOLLOW);
    rest.remove_prefix(slash + 1);
    if (name.empty() || name == ".") continue;
    Fd next(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A link on the way is ELOOP, as the kernel's way tells it.
      struct stat st {};
      if (errno == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    holder = std::move(next);
    dir = holder.get();
  }
}

}  // namespace

int open_beneath(int dir, const char* below, int flags, Resolve resolve) noexcept {
  try {
    Fd holder;
    std::string last;
    dir = open_parent_of_long_path(
        dir, below, holder, last, [resolve](int from, const std::string& run) {
          return open_run_beneath(from, run, O_RDONLY | O_DIRECTORY | O_CLOEXEC, resolve);
        });
    if (dir == -1) return -1;
    return open_run_beneath(dir, last, flags, resolve);
  } catch (...) {  // a std::string that could not grow
    errno = ENOMEM;
    return -1;
  }
}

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

int unlink_path(const char* path) noexcept {
  try {
    Fd holder;
    std::string last;
    const int dir = open_parent_of_long_path(path, holder, last);
    if (dir == -1) return -1;
    return ::unlinkat(dir, last.c_str(), 0);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

}  // namespace converter::platform::posix
