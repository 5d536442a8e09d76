/*
 * Looks at the path first and creates folders only when nothing is found there, then reports what
 * the path leads to, following links.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/directory.hpp"

namespace converter::platform {

std::expected<DirectoryCheck, IoError> ensure_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing path leads to creation; a failure such as denied access is returned as it is.
    if (errno != ENOENT) return std::unexpected(IoError::last_os_error());
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    // The failed first call left no usable mode in st, so the path is looked up again.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  }
  return S_ISDIR(st.st_mode) ? DirectoryCheck::IsDirectory : DirectoryCheck::NotADirectory;
}

}  // namespace converter::platform
