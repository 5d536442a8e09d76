#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/files.hpp"
#include "platform/posix/fd.hpp"

namespace converter::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

void* map_pages(std::size_t size) noexcept {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  ::madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

void unmap_pages(void* pages, std::size_t size) noexcept { ::munmap(pages, size); }

std::expected<std::string_view, IoError> read_whole_file(const std::filesystem::path& path,
                                                         TextArena& arena) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());

  return read_into(
      arena, st.st_size > 0 ? std::size_t(st.st_size) : 0,
      [&fd](char* destination, std::size_t capacity) -> std::expected<std::size_t, IoError> {
        for (;;) {
          const ssize_t n = ::read(fd.get(), destination, capacity);
          if (n >= 0) return std::size_t(n);
          if (errno != EINTR) return std::unexpected(IoError::last_os_error());
        }
      });
}

std::expected<OutputFile, IoError> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return OutputFile(fd);
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(int(handle_));
}

std::expected<void, IoError> OutputFile::write_all(std::string_view bytes) {
  return posix::write_all(int(handle_), bytes);
}

bool exists(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<DirectoryCheck, IoError> ensure_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(IoError::last_os_error());
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_os(ec.value()));
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  }
  return S_ISDIR(st.st_mode) ? DirectoryCheck::IsDirectory : DirectoryCheck::NotADirectory;
}

std::string file_name_identity(std::string_view utf8_name) { return std::string(utf8_name); }

std::filesystem::path path_from_utf8(std::string_view utf8_name) {
  return std::filesystem::path(std::string(utf8_name));
}

bool is_forbidden_in_file_name(char) noexcept { return false; }

}  // namespace converter::platform
