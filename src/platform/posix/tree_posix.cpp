/*
 * Reads a folder tree through descriptors instead of full paths. open_tree opens the root once,
 * and the tree it returns opens listings and files from that descriptor through
 * posix::open_beneath, so a link below the root is refused while the root itself may be one. A
 * listing yields one entry per call with its kind and, where known, its identity; a file is read
 * by offset. Failures travel through errno, which has to be turned into an IoError before another
 * call can change it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/os_file_system.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/long_paths.hpp"

namespace converter::platform {
namespace {

EntryKind kind_from_mode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;  // FIFOs, sockets and devices: opening a FIFO would hang
}

class PosixListing final : public Listing {
 public:
  // A failed fstat does not fail the listing: device_ stays empty and the entries come without an
  // identity.
  explicit PosixListing(DIR* dir) noexcept : dir_(dir) {
    struct stat st {};
    if (::fstat(::dirfd(dir_), &st) == 0) device_ = std::uint64_t(st.st_dev);
  }
  PosixListing(const PosixListing&) = delete;
  PosixListing& operator=(const PosixListing&) = delete;
  ~PosixListing() override { ::closedir(dir_); }

  std::expected<std::optional<Listed>, IoError> next() override {
    for (;;) {
      // readdir returns null both at the end and on an error, and leaves errno alone at the end,
      // so only a value cleared beforehand tells the two apart.
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno == 0) return std::nullopt;
        return std::unexpected(IoError::last_os_error());
      }
      const char* n = e->d_name;
      // Skips just "." and ".."; names such as ".a" or "..b" are listed.
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      std::optional<FileIdentity> identity;
      if (device_) identity = FileIdentity{*device_, std::uint64_t(e->d_ino), 0};
      return Listed{n, kind_of(e), identity};
    }
  }

 private:
  // The listing's own type where the file system gives one, else lstat.
  EntryKind kind_of(const dirent* e) const noexcept {
    switch (e->d_type) {
      case DT_REG: return EntryKind::File;
      case DT_DIR: return EntryKind::Folder;
      case DT_LNK: return EntryKind::Link;
      case DT_UNKNOWN: {
        struct stat st {};
        // An entry that vanished since readdir becomes Other, and the listing goes on.
        if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return EntryKind::Other;
        }
        return kind_from_mode(st.st_mode);
      }
      default: return EntryKind::Other;
    }
  }

  DIR* dir_;
  std::optional<std::uint64_t> device_;  // the folder's, which its files share
};

// Size and identity are those found at opening; the size does not follow later changes to the
// file.
class PosixFile final : public ReadableFile {
 public:
  PosixFile(posix::Fd fd, const struct stat& st) noexcept
      : fd_(std::move(fd)),
        size_(st.st_size > 0 ? std::size_t(st.st_size) : 0),
        identity_{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), 0} {}

  std::size_t size() const noexcept override { return size_; }
  std::optional<FileIdentity> identity() const noexcept override { return identity_; }

  // One successful pread answers the call, so the count may be below `capacity`, and 0 means the
  // end: in a 10-byte file, 4 bytes asked at offset 8 give 2, and at offset 10 give 0. The
  // descriptor's own position is neither used nor moved.
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, char* destination,
                                              std::size_t capacity) override {
    for (;;) {
      const ssize_t n = ::pread(fd_.get(), destination, capacity, static_cast<off_t>(offset));
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
  }

 private:
  posix::Fd fd_;
  std::size_t size_;
  FileIdentity identity_;
};

// The root's descriptor; everything below it is opened from there.
class PosixTree final : public Tree {
 public:
  explicit PosixTree(posix::Fd root) noexcept : root_(std::move(root)) {}

  std::expected<std::unique_ptr<Listing>, IoError> open_listing(
      const std::filesystem::path& below) override {
    posix::Fd fd(open(below, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error());
    // `fd` stays the owner until this succeeds, so a failure still closes it; afterwards closedir
    // does, and without the release below the number would be closed twice.
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return std::unexpected(IoError::last_os_error());
    static_cast<void>(fd.release());  // the listing closes it now
    return std::make_unique<PosixListing>(dir);
  }

  std::expected<std::unique_ptr<ReadableFile>, IoError> open_file(
      const std::filesystem::path& below) override {
    // The listing said a regular file; what is opened must still be one. A
    // link in its place or on its way is not followed (ELOOP), and a FIFO
    // or device is opened without waiting and then refused.
    posix::Fd fd(open(below, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
      if (errno == ELOOP) return std::unexpected(IoError::not_a_regular_file());
      return std::unexpected(IoError::last_os_error());
    }
    struct stat st {};
    // Asked of the descriptor, not the name, so the type, size and identity belong to the very
    // file that will be read.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::not_a_regular_file());
    return std::make_unique<PosixFile>(std::move(fd), st);
  }

 private:
  int open(const std::filesystem::path& below, int flags) const noexcept {
    // An empty path means the root itself; openat would fail on "" with ENOENT.
    return posix::open_beneath(root_.get(), below.empty() ? "." : below.c_str(), flags);
  }

  posix::Fd root_;
};

}  // namespace

// Listings and files hold descriptors of their own and stay usable after the tree is gone.
std::expected<std::shared_ptr<Tree>, IoError> OsFileSystem::open_tree(
    const std::filesystem::path& root) {
  posix::Fd fd(posix::open_path(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::last_os_error());
  return std::make_shared<PosixTree>(std::move(fd));
}

// Links are followed, so a link to a folder gives Folder, and a dangling one is an error, not
// Link.
std::expected<EntryKind, IoError> OsFileSystem::root_kind(const std::filesystem::path& root) {
  struct stat st {};
  if (posix::stat_path(root.c_str(), &st, posix::Links::Follow) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return kind_from_mode(st.st_mode);
}

}  // namespace converter::platform
