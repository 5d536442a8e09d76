#include "platform/os_file_system.hpp"
#include "platform/windows/file_io.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/paths.hpp"
#include "platform/windows/wide.hpp"

namespace converter::platform {
namespace {

using windows::Handle;
using windows::SHARE_ALL;

class WindowsOutputFile final : public OutputFile {
 public:
  explicit WindowsOutputFile(Handle handle) noexcept : handle_(std::move(handle)) {}
  std::expected<Written, IoError> write_some(std::string_view bytes) override {
    return windows::write_some(handle_.get(), bytes);
  }

 private:
  Handle handle_;
};

}  // namespace

std::expected<TextArena::Room, IoError> OsFileSystem::read_whole_file(
    const std::filesystem::path& path, TextArena& arena) {
  // The listing said a regular file; what is opened must still be one. A
  // link or junction put in its place is opened as itself, not followed, and
  // refused like a folder, a pipe or a device. Other reparse points (files
  // kept in the cloud, deduplicated files) are regular files and are opened
  // again, the usual way, so that their content is read.
  const std::wstring name = windows::extended_path(path);
  Handle file(::CreateFileW(name.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::unexpected(IoError::last_os_error());
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(IoError::not_a_regular_file());
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(IoError::last_os_error());
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(IoError::not_a_regular_file());
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) {
      return std::unexpected(IoError::not_a_regular_file());
    }
    file = Handle(::CreateFileW(name.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(IoError::last_os_error());
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(IoError::last_os_error());

  return read_into(
      arena, size.QuadPart > 0 ? std::size_t(size.QuadPart) : 0,
      [&file](char* destination, std::size_t capacity) -> std::expected<std::size_t, IoError> {
        DWORD got = 0;
        if (!::ReadFile(file.get(), destination, DWORD(std::min(capacity, windows::IO_CHUNK)), &got,
                        nullptr)) {
          if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
          return std::unexpected(IoError::last_os_error());
        }
        return std::size_t(got);
      });
}

std::expected<std::unique_ptr<OutputFile>, IoError> OsFileSystem::create(
    const std::filesystem::path& path) {
  // CREATE_ALWAYS refuses a present file that is hidden or a system file;
  // opening it as it is and cutting it to zero length replaces it like any
  // other. A read-only file is still refused.
  Handle h(::CreateFileW(windows::extended_path(path).c_str(), GENERIC_WRITE, SHARE_ALL, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return std::unexpected(IoError::last_os_error());
  // Only a file on a disk has a length to cut; a device or a pipe has none.
  if (::GetFileType(h.get()) == FILE_TYPE_DISK && !::SetEndOfFile(h.get())) {
    return std::unexpected(IoError::last_os_error());
  }
  return std::make_unique<WindowsOutputFile>(std::move(h));
}

FileSystem::Replaced OsFileSystem::replace(const std::filesystem::path& path, Likely) {
  return exists_then_create(path);
}

bool OsFileSystem::exists(const std::filesystem::path& path) {
  // Opening follows links; no access is asked, so this works on folders too.
  Handle h(::CreateFileW(windows::extended_path(path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.valid();
}

}  // namespace converter::platform
