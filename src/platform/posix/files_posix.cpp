#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os_file_system.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/long_paths.hpp"

namespace converter::platform {
namespace {

// Output files are opened without waiting: a FIFO that nobody reads fails at
// once (ENXIO) instead of holding the run until a reader comes.
constexpr int OUTPUT_FLAGS = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Writes block as usual: O_NONBLOCK, which only a pipe or a device heeds, is
// cleared the first time it shows (a regular file never does).
class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(posix::Fd fd) noexcept : fd_(std::move(fd)) {}
  std::expected<Written, IoError> write_some(std::string_view bytes) override {
    auto written = posix::write_some(fd_.get(), bytes);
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
};

std::expected<std::unique_ptr<OutputFile>, IoError> output_file(int fd) {
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return std::make_unique<PosixOutputFile>(posix::Fd(fd));
}

}  // namespace

std::expected<std::unique_ptr<OutputFile>, IoError> OsFileSystem::create(
    const std::filesystem::path& path) {
  return output_file(posix::open_path(path.c_str(), OUTPUT_FLAGS | O_CREAT | O_TRUNC, 0666));
}

FileSystem::Replaced OsFileSystem::replace(const std::filesystem::path& path, Likely likely) {
  // Usually one call. Opened without O_CREAT, a name succeeds exactly when
  // something exists behind it, following links, as exists() tells; ENOENT
  // means nothing does (no name, or a dangling link), and create() then
  // makes it as before. O_EXCL creates a missing name at once; it also
  // refuses a link, even a dangling one, so a name that is there is asked
  // again without O_CREAT. Any other failure takes the two plain steps.
  if (likely == Likely::Absent) {
    const int fd = posix::open_path(path.c_str(), OUTPUT_FLAGS | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return {false, output_file(fd)};
    if (errno != EEXIST) return exists_then_create(path);
  }
  const int fd = posix::open_path(path.c_str(), OUTPUT_FLAGS | O_TRUNC);
  if (fd >= 0) return {true, output_file(fd)};
  if (errno == ENOENT) return {false, create(path)};
  return exists_then_create(path);
}

std::unique_ptr<OutputFile> OsFileSystem::create_new(const std::filesystem::path& path) {
  const int fd = posix::open_path(path.c_str(), OUTPUT_FLAGS | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixOutputFile>(posix::Fd(fd));
}

bool OsFileSystem::remove_new(const std::filesystem::path& path) {
  return posix::unlink_path(path.c_str()) == 0;
}

bool OsFileSystem::exists(const std::filesystem::path& path) {
  struct stat st {};
  return posix::stat_path(path.c_str(), &st, posix::Links::Follow) == 0;
}

}  // namespace converter::platform
