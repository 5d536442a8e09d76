#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_file_system.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/long_paths.hpp"

namespace converter::platform {
namespace {

// Output files are opened without waiting: a FIFO that nobody reads fails at
// once (ENXIO) instead of holding the run until a reader comes.
constexpr int OUTPUT_FLAGS = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// A regular file is opened for reading as well: some network file system
// clients cut a file only through a descriptor open for both (ftruncate of
// a write-only one fails with EIO on an SMB share mounted with smbnetfs).
constexpr int REGULAR_FLAGS = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// Folders opened only to be named in later calls.
constexpr int PATH_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
// As many links in a row as the system itself follows.
constexpr int MAX_LINKS = 40;
// How often a name that changed while it was followed is followed again.
constexpr int MAX_TRIES = 8;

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

FileIdentity identity_of(const struct stat& st) noexcept {
  return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), 0};
}

// What a name leads to: the folder that holds the file at its end, that
// file's name there, and what stood there when it was looked at (never a
// link; nullopt when nothing stood there).
struct Place {
  int folder;  // valid as long as the Resolution that found it
  std::string name;
  std::optional<struct stat> st;
  bool inside;  // the folder lies inside the output folder
};

// Follows a name of the output folder as opening it would, one step at a
// time: each folder on the way is opened relative to the folder before it
// without following a link, and each link's text is read and walked in its
// turn. Whether a folder lies inside the output folder is judged on the
// folder opened: below it through folders opened from it, or the output
// folder itself; a ".." that climbs out of a folder reached from inside
// leads back inside only where the folder it opens is the one the walk came
// from. At most two descriptors are held, whatever the depth.
class Resolution {
 public:
  Resolution(int root, FileIdentity root_id) noexcept : root_(root), root_id_(root_id) {}

  std::expected<Place, IoError> resolve(std::string_view name) {
    std::vector<std::string> rest;  // the parts still to walk, the next one last
    push_parts(rest, name);
    int links = 0;
    char text[PATH_MAX];
    while (!rest.empty()) {
      std::string part = std::move(rest.back());
      rest.pop_back();
      const bool last = rest.empty();
      if (part.empty() || part == ".") {
        if (last) return place(".");
        continue;
      }
      if (part == "..") {
        if (auto went = up(); !went) return std::unexpected(std::move(went.error()));
        if (last) return place(".");
        continue;
      }
      const ssize_t n = ::readlinkat(current(), part.c_str(), text, sizeof text);
      if (n < 0) {
        // Not a link (EINVAL), or nothing: the walk goes on from here.
        if (errno != EINVAL && errno != ENOENT) return std::unexpected(IoError::last_os_error());
        if (last) return place(part);
        posix::Fd next(::openat(current(), part.c_str(), PATH_FLAGS | O_NOFOLLOW));
        if (!next.valid()) return std::unexpected(IoError::last_os_error());
        if (auto went = enter(std::move(next)); !went) {
          return std::unexpected(std::move(went.error()));
        }
        continue;
      }
      if (++links > MAX_LINKS) return std::unexpected(IoError::from_os(ELOOP));
      if (std::size_t(n) == sizeof text) return std::unexpected(IoError::from_os(ENAMETOOLONG));
      if (n == 0) return std::unexpected(IoError::from_os(ENOENT));
      const std::string_view target(text, std::size_t(n));
      if (target.front() == '/') {
        posix::Fd top(::open("/", PATH_FLAGS));
        if (!top.valid()) return std::unexpected(IoError::last_os_error());
        inside_ = false;
        down_.clear();
        if (auto went = enter(std::move(top)); !went) {
          return std::unexpected(std::move(went.error()));
        }
      }
      push_parts(rest, target);
    }
    return place(".");
  }

 private:
  static void push_parts(std::vector<std::string>& rest, std::string_view path) {
    std::vector<std::string> parts;
    for (;;) {
      const std::size_t slash = path.find('/');
      parts.emplace_back(path.substr(0, slash));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    // A leading slash leaves an empty first part, which stands for the
    // folder the walk is in already.
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  }

  int current() const noexcept { return at_.valid() ? at_.get() : root_; }

  std::expected<Place, IoError> place(std::string name) const {
    struct stat st {};
    if (::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Place{current(), std::move(name), st, inside_};
    }
    if (errno != ENOENT) return std::unexpected(IoError::last_os_error());
    return Place{current(), std::move(name), std::nullopt, inside_};
  }

  // The folder `next` becomes the walk's.
  std::expected<void, IoError> enter(posix::Fd next) {
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (inside_) {
      down_.push_back(identity_of(st));
    } else {
      inside_ = identity_of(st) == root_id_;
    }
    move_to(std::move(next));
    return {};
  }

  // The walk climbs to the folder above.
  std::expected<void, IoError> up() {
    posix::Fd parent(::openat(current(), "..", PATH_FLAGS));
    if (!parent.valid()) return std::unexpected(IoError::last_os_error());
    struct stat st {};
    if (::fstat(parent.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    bool back = false;  // to the folder the walk came from, inside
    if (inside_ && !down_.empty()) {
      down_.pop_back();
      back = identity_of(st) == (down_.empty() ? root_id_ : down_.back());
    }
    if (!back) {
      // Out of the root, or a folder moved meanwhile: judged afresh.
      down_.clear();
      inside_ = identity_of(st) == root_id_;
    }
    move_to(std::move(parent));
    return {};
  }

  // The root is named by its own descriptor, every other folder by `folder`.
  void move_to(posix::Fd folder) noexcept {
    if (inside_ && down_.empty()) {
      at_.reset();
    } else {
      at_ = std::move(folder);
    }
  }

  const int root_;
  const FileIdentity root_id_;
  bool inside_ = true;
  // Inside: the folders below the root on the way, the current one last.
  std::vector<FileIdentity> down_;
  posix::Fd at_;  // the current folder; none while it is the root
};

class PosixOutputFolder final : public OutputFolder {
 public:
  PosixOutputFolder(posix::Fd folder, FileIdentity identity) noexcept
      : folder_(std::move(folder)), identity_(identity) {}

  Replaced replace(std::string_view name_view, const Check& check) override {
    const std::string name(name_view);
    // Usually nothing is there, and this one call makes the file. O_EXCL
    // refuses whatever stands at the name, a dangling link too. Against
    // looking at the name first: 0.95x fresh, 0.98x rerun at 100 MiB in
    // 400 files (11 pairs, KAVO_BENCH_BASELINE_ONLY=1 bench/run-bench.sh 100).
    const int made =
        ::openat(folder_.get(), name.c_str(), REGULAR_FLAGS | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (made >= 0) return made_new(posix::Fd(made));
    if (errno != EEXIST) return failed(name);
    // What stands there is followed one step at a time, and the file at its
    // end is opened from the folder that holds it, so that what is opened is
    // what was judged. A name that changed between two steps is followed
    // again.
    for (int attempt = 0; attempt < MAX_TRIES; ++attempt) {
      Resolution resolution(folder_.get(), identity_);
      auto place = resolution.resolve(name);
      if (!place) return {exists(name), std::unexpected(std::move(place.error()))};
      if (!place->inside) {
        // Nothing outside is opened, let alone written.
        auto refused = check(Found{std::nullopt, true});
        return {place->st.has_value(),
                std::unexpected(refused ? std::move(*refused) : IoError::leads_outside())};
      }
      bool changed = false;
      Replaced opened = open_at(*place, check, changed);
      if (!changed) return opened;
    }
    return {exists(name), std::unexpected(IoError::from_os(ELOOP))};
  }

 private:
  // The file at `place` opened for writing, once `check` lets it be cut;
  // `changed` set instead when what stands there changed since it was
  // looked at.
  static Replaced open_at(const Place& place, const Check& check, bool& changed) {
    auto again = [&changed] {
      changed = true;
      return Replaced{false, nullptr};
    };
    if (!place.st) {
      // A link to nothing inside: the file is made where it leads.
      const int made = ::openat(place.folder, place.name.c_str(),
                                REGULAR_FLAGS | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
      if (made >= 0) return made_new(posix::Fd(made));
      if (errno == EEXIST) return again();
      return Replaced{false, std::unexpected(IoError::last_os_error())};
    }
    if (S_ISLNK(place.st->st_mode)) return again();
    // Only a regular file is opened for reading too: a FIFO opened so would
    // have a reader, this process, and never fail for want of one.
    const bool regular = S_ISREG(place.st->st_mode);
    int fd = ::openat(place.folder, place.name.c_str(),
                      (regular ? REGULAR_FLAGS : OUTPUT_FLAGS) | O_NOFOLLOW);
    if (fd < 0 && regular && errno == EACCES) {
      // A file that may be written but not read.
      fd = ::openat(place.folder, place.name.c_str(), OUTPUT_FLAGS | O_NOFOLLOW);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOENT) return again();
      return Replaced{true, std::unexpected(IoError::last_os_error())};
    }
    posix::Fd opened(fd);
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) {
      return Replaced{true, std::unexpected(IoError::last_os_error())};
    }
    if (S_ISREG(st.st_mode) != regular) return again();
    if (auto refused = check(Found{identity_of(st), false})) {
      return Replaced{true, std::unexpected(std::move(*refused))};
    }
    // Only a regular file has a length to cut; a pipe or a device has none.
    if (regular && ::ftruncate(opened.get(), 0) != 0) {
      return Replaced{true, std::unexpected(IoError::last_os_error())};
    }
    return Replaced{true, std::make_unique<PosixOutputFile>(std::move(opened)), identity_of(st)};
  }

  static Replaced made_new(posix::Fd fd) {
    struct stat st {};
    std::optional<FileIdentity> identity;
    if (::fstat(fd.get(), &st) == 0) identity = identity_of(st);
    return {false, std::make_unique<PosixOutputFile>(std::move(fd)), identity};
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
  FileIdentity identity_;  // the folder's
};

std::expected<std::unique_ptr<PosixOutputFolder>, IoError> open_folder(const char* path) {
  posix::Fd fd(posix::open_path(path, PATH_FLAGS));
  if (!fd.valid()) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return std::make_unique<PosixOutputFolder>(std::move(fd), identity_of(st));
}

}  // namespace

std::expected<std::unique_ptr<OutputFile>, IoError> OsFileSystem::create(
    const std::filesystem::path& path, WhenHeld) {
  const std::filesystem::path parent = path.parent_path();
  auto folder = open_folder(parent.empty() ? "." : parent.c_str());
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto replaced = (*folder)->replace(path.filename().native(),
                                     [](const Found&) { return std::optional<IoError>(); });
  return std::move(replaced.file);
}

std::expected<std::unique_ptr<OutputFolder>, IoError> OsFileSystem::open_output_folder(
    const std::filesystem::path& folder) {
  auto opened = open_folder(folder.c_str());
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(*opened);
}

bool OsFileSystem::exists(const std::filesystem::path& path) {
  struct stat st {};
  return posix::stat_path(path.c_str(), &st, posix::Links::Follow) == 0;
}

}  // namespace converter::platform
