// Preloaded into a command (LD_PRELOAD), it makes the working directory
// behave like a folder on a file server, where every open and every read is
// a round trip: each open of a file below the working directory, each read
// call on one and each folder below it that is listed waits
// KAVO_FILE_SERVER_DELAY_MS milliseconds (a decimal number; 0 or unset: no
// wait) before it goes on. Linux and glibc only; for the bench.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What a descriptor is: nothing of ours, or a file or folder below the
// working directory.
enum Kind : unsigned char { OTHER, FILE_BELOW, FOLDER_BELOW };
constexpr int MAX_FD = 1 << 16;
std::atomic<unsigned char> kinds[MAX_FD];

struct Setup {
  long delay_ns = 0;
  std::string below;  // the working directory's real path, with a '/' after it
  Setup() {
    if (const char* ms = std::getenv("KAVO_FILE_SERVER_DELAY_MS")) {
      delay_ns = static_cast<long>(std::strtod(ms, nullptr) * 1e6);
    }
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) below = std::string(cwd) + "/";
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

void wait_round_trip() {
  const long ns = setup().delay_ns;
  if (ns <= 0) return;
  timespec t{ns / 1000000000, ns % 1000000000};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
  }
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Marks a descriptor just opened, and waits for the open of a file below the
// working directory; keeps errno as the open left it.
int opened(int fd) {
  if (fd < 0 || fd >= MAX_FD || setup().delay_ns <= 0) return fd;
  const int saved = errno;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  Kind kind = OTHER;
  struct stat st {};
  if (n > 0 && std::string_view(path, std::size_t(n)).starts_with(setup().below) &&
      ::fstat(fd, &st) == 0) {
    kind = S_ISREG(st.st_mode) ? FILE_BELOW : S_ISDIR(st.st_mode) ? FOLDER_BELOW : OTHER;
  }
  kinds[fd].store(kind, std::memory_order_relaxed);
  if (kind == FILE_BELOW) wait_round_trip();
  errno = saved;
  return fd;
}

void before_read(int fd) {
  if (fd >= 0 && fd < MAX_FD && kinds[fd].load(std::memory_order_relaxed) == FILE_BELOW) {
    wait_round_trip();
  }
}

mode_t mode_of(int flags, va_list& args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  static const auto f = real<int (*)(const char*, int, ...)>("open");
  return opened(f(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  static const auto f = real<int (*)(const char*, int, ...)>("open64");
  return opened(f(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  static const auto f = real<int (*)(int, const char*, int, ...)>("openat");
  return opened(f(dir, path, flags, mode));
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  static const auto f = real<int (*)(int, const char*, int, ...)>("openat64");
  return opened(f(dir, path, flags, mode));
}

// openat2 has no C library wrapper: programs reach it through syscall().
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& x : a) x = va_arg(args, long);
  va_end(args);
  static const auto f = real<long (*)(long, ...)>("syscall");
  const long result = f(number, a[0], a[1], a[2], a[3], a[4], a[5]);
#ifdef SYS_openat2
  if (number == SYS_openat2 && result >= 0 && result < INT_MAX) opened(static_cast<int>(result));
#endif
  return result;
}

int close(int fd) {
  if (fd >= 0 && fd < MAX_FD) kinds[fd].store(OTHER, std::memory_order_relaxed);
  static const auto f = real<int (*)(int)>("close");
  return f(fd);
}

ssize_t read(int fd, void* buffer, size_t count) {
  before_read(fd);
  static const auto f = real<ssize_t (*)(int, void*, size_t)>("read");
  return f(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  before_read(fd);
  static const auto f = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return f(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  before_read(fd);
  static const auto f = real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  return f(fd, buffer, count, offset);
}

// The forms a fortified build calls.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dir, const char* path, int flags) { return openat(dir, path, flags); }
int __openat64_2(int dir, const char* path, int flags) { return openat64(dir, path, flags); }
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t) { return read(fd, buffer, count); }
ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t) {
  return pread(fd, buffer, count, offset);
}
ssize_t __pread64_chk(int fd, void* buffer, size_t count, off64_t offset, size_t) {
  return pread64(fd, buffer, count, offset);
}

DIR* fdopendir(int fd) {
  if (fd >= 0 && fd < MAX_FD && kinds[fd].load(std::memory_order_relaxed) == FOLDER_BELOW) {
    wait_round_trip();
  }
  static const auto f = real<DIR* (*)(int)>("fdopendir");
  return f(fd);
}

DIR* opendir(const char* path) {
  static const auto f = real<DIR* (*)(const char*)>("opendir");
  DIR* dir = f(path);
  if (dir != nullptr) {
    const int fd = ::dirfd(dir);
    opened(fd);
    if (fd >= 0 && fd < MAX_FD && kinds[fd].load(std::memory_order_relaxed) == FOLDER_BELOW) {
      wait_round_trip();
    }
  }
  return dir;
}

}  // extern "C"
