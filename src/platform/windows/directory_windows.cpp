/*
 * Makes sure that something stands at a path, creating a folder and its missing parents where
 * nothing does, and reports whether what stands there is a folder.
 */
#include <system_error>

#include "platform/directory.hpp"
#include "platform/windows/handle.hpp"

namespace converter::platform {

std::expected<DirectoryCheck, IoError> ensure_directory(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    // Only a missing name or parent leads to creation; other failures, such as denied access, go
    // back to the caller.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return std::unexpected(IoError::from_os(int(error)));
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(IoError::last_os_error());
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? DirectoryCheck::IsDirectory
                                                      : DirectoryCheck::NotADirectory;
}

}  // namespace converter::platform
