#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_file_system.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/long_paths.hpp"

namespace converter::platform {
namespace {

// Output files are opened without waiting: a FIFO that nobody reads fails at
// once (ENXIO) instead of holding the run until a reader comes.
constexpr int OUTPUT_FLAGS = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// Folders opened only to be named in later calls.
constexpr int PATH_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
// As many links in a row as the system itself follows.
constexpr int MAX_LINKS = 40;

// Writes block as usual: O_NONBLOCK, which only a pipe or a device heeds, is
// cleared the first time it shows (a regular file never does).
class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(posix::Fd fd) noexcept : fd_(std::move(fd)) {}
  PosixOutputFile(const PosixOutputFile&) = delete;
  PosixOutputFile& operator=(const PosixOutputFile&) = delete;
  ~PosixOutputFile() override {
    // Reservation set aside beyond what was written goes back to the file system.
    if (reserved_ > written_) static_cast<void>(::ftruncate(fd_.get(), off_t(written_)));
  }

  // Where the room is set aside at once, the file system need not reserve
  // it block by block as the writes come; a file that cannot (a pipe, a
  // device, a file system without it) is written as it is. Against a build
  // without it (KAVO_PREALLOCATE=OFF), 5 pairs: 0.98x fresh and 0.85x rerun
  // at 100 MiB in 400 files, 0.94x and 0.76x at 1 GiB in 4,096 files.
  void expect(std::uint64_t bytes) noexcept override {
    if (written_ == 0 && bytes > 0 &&
        ::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, 0, off_t(bytes)) == 0) {
      reserved_ = bytes;
    }
  }

  std::expected<Written, IoError> write_some(std::string_view bytes) override {
    auto written = posix::write_some(fd_.get(), bytes);
    if (written) written_ += written->bytes;
    if (!written &&
        (written.error().os_code() == EAGAIN || written.error().os_code() == EWOULDBLOCK)) {
      // Of the flags F_SETFL changes, only O_NONBLOCK was asked for.
      if (::fcntl(fd_.get(), F_SETFL, 0) == -1) return std::unexpected(IoError::last_os_error());
      return Written{0, true};
    }
    return written;
  }

 private:
  posix::Fd fd_;
  std::uint64_t reserved_ = 0;
  std::uint64_t written_ = 0;
};

std::expected<std::unique_ptr<OutputFile>, IoError> output_file(int fd) {
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return std::make_unique<PosixOutputFile>(posix::Fd(fd));
}

FileIdentity identity_of(const struct stat& st) noexcept {
  return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), 0};
}

// Where a link finally leads: the folder that holds the file it names, and
// that file's name there (which may not exist yet).
struct LinkEnd {
  posix::Fd folder;
  std::string name;
};

// Follows the link `name` in `folder` and every link it leads to, as
// opening it would.
std::expected<LinkEnd, IoError> follow_link(int folder, std::string name) {
  posix::Fd at(::openat(folder, ".", PATH_FLAGS));
  if (!at.valid()) return std::unexpected(IoError::last_os_error());
  char text[PATH_MAX];
  for (int hops = 0; hops <= MAX_LINKS; ++hops) {
    const ssize_t n = ::readlinkat(at.get(), name.c_str(), text, sizeof text);
    if (n < 0) {
      // Not a link (EINVAL), or nothing at all: the end of the chain.
      if (errno == EINVAL || errno == ENOENT) return LinkEnd{std::move(at), std::move(name)};
      return std::unexpected(IoError::last_os_error());
    }
    if (std::size_t(n) == sizeof text) return std::unexpected(IoError::from_os(ENAMETOOLONG));
    const std::string_view target(text, std::size_t(n));
    const std::size_t slash = target.rfind('/');
    if (slash != std::string_view::npos) {
      const std::string folder_part(slash == 0 ? "/" : target.substr(0, slash));
      posix::Fd next(::openat(at.get(), folder_part.c_str(), PATH_FLAGS));
      if (!next.valid()) return std::unexpected(IoError::last_os_error());
      at = std::move(next);
    }
    name.assign(target.substr(slash == std::string_view::npos ? 0 : slash + 1));
    if (name.empty()) name.push_back('.');  // a target that ends in a slash
  }
  return std::unexpected(IoError::from_os(ELOOP));
}

// True when `folder` is `root` or lies below it, climbing ".." from
// `folder` to the top of the system.
std::expected<bool, IoError> lies_below(int folder, const struct stat& root) {
  posix::Fd at(::openat(folder, ".", PATH_FLAGS));
  if (!at.valid()) return std::unexpected(IoError::last_os_error());
  struct stat here {};
  if (::fstat(at.get(), &here) != 0) return std::unexpected(IoError::last_os_error());
  for (;;) {
    if (here.st_dev == root.st_dev && here.st_ino == root.st_ino) return true;
    posix::Fd up(::openat(at.get(), "..", PATH_FLAGS));
    if (!up.valid()) return std::unexpected(IoError::last_os_error());
    struct stat above {};
    if (::fstat(up.get(), &above) != 0) return std::unexpected(IoError::last_os_error());
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;  // the top
    at = std::move(up);
    here = above;
  }
}

class PosixOutputFolder final : public OutputFolder {
 public:
  PosixOutputFolder(posix::Fd folder, const struct stat& st) noexcept
      : folder_(std::move(folder)), stat_(st) {}

  Replaced replace(std::string_view name_view, const Check& check) override {
    const std::string name(name_view);
    for (int attempt = 0;; ++attempt) {
      // Usually nothing is there, and this one call makes the file. O_EXCL
      // refuses whatever stands at the name, a dangling link too. Against
      // looking at the name first: 0.95x fresh, 0.98x rerun at 100 MiB in
      // 400 files (11 pairs, KAVO_BENCH_BASELINE_ONLY=1 bench/run-bench.sh 100).
      const int made = ::openat(folder_.get(), name.c_str(), OUTPUT_FLAGS | O_CREAT | O_EXCL, 0666);
      if (made >= 0) return {false, output_file(made)};
      if (errno != EEXIST) return failed(name);
      struct stat st {};
      if (::fstatat(folder_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone again meanwhile: made new on the next try.
        if (errno != ENOENT || attempt > 0) return failed(name);
        continue;
      }
      if (S_ISLNK(st.st_mode)) return replace_link(name, check);
      posix::Fd fd(::openat(folder_.get(), name.c_str(), OUTPUT_FLAGS | O_NOFOLLOW));
      if (!fd.valid()) return {true, output_file(-1)};
      return {true, checked(std::move(fd), false, check)};
    }
  }

 private:
  Replaced replace_link(const std::string& name, const Check& check) {
    auto end = follow_link(folder_.get(), name);
    if (!end) return {exists(name), std::unexpected(std::move(end.error()))};
    const auto below = lies_below(end->folder.get(), stat_);
    if (!below) return {exists(name), std::unexpected(std::move(below.error()))};
    posix::Fd fd(::openat(folder_.get(), name.c_str(), OUTPUT_FLAGS));
    if (fd.valid()) return {true, checked(std::move(fd), !*below, check)};
    if (errno != ENOENT) return failed(name);
    // A link to nothing: the file it names is made where it leads.
    if (auto refused = check(Found{std::nullopt, !*below})) {
      return {false, std::unexpected(std::move(*refused))};
    }
    return {false,
            output_file(::openat(folder_.get(), name.c_str(), OUTPUT_FLAGS | O_CREAT, 0666))};
  }

  // The file that stood there, opened, once `check` lets it be cut.
  static std::expected<std::unique_ptr<OutputFile>, IoError> checked(posix::Fd fd, bool outside,
                                                                     const Check& check) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (auto refused = check(Found{identity_of(st), outside})) {
      return std::unexpected(std::move(*refused));
    }
    // Only a regular file has a length to cut; a pipe or a device has none.
    if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
    return std::make_unique<PosixOutputFile>(std::move(fd));
  }

  // The error of the call just made, and whether something is at `name`.
  Replaced failed(const std::string& name) const {
    IoError error = IoError::last_os_error();
    return {exists(name), std::unexpected(std::move(error))};
  }

  bool exists(const std::string& name) const noexcept {
    struct stat st {};
    return ::fstatat(folder_.get(), name.c_str(), &st, 0) == 0;
  }

  posix::Fd folder_;
  struct stat stat_;
};

}  // namespace

std::expected<std::unique_ptr<OutputFile>, IoError> OsFileSystem::create(
    const std::filesystem::path& path) {
  return output_file(posix::open_path(path.c_str(), OUTPUT_FLAGS | O_CREAT | O_TRUNC, 0666));
}

std::expected<std::unique_ptr<OutputFolder>, IoError> OsFileSystem::open_output_folder(
    const std::filesystem::path& folder) {
  posix::Fd fd(posix::open_path(folder.c_str(), PATH_FLAGS));
  if (!fd.valid()) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return std::make_unique<PosixOutputFolder>(std::move(fd), st);
}

bool OsFileSystem::exists(const std::filesystem::path& path) {
  struct stat st {};
  return posix::stat_path(path.c_str(), &st, posix::Links::Follow) == 0;
}

}  // namespace converter::platform
