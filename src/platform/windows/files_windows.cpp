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

std::unique_ptr<OutputFile> OsFileSystem::create_new(const std::filesystem::path& path) {
  Handle h(::CreateFileW(windows::extended_path(path).c_str(), GENERIC_WRITE, SHARE_ALL, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return nullptr;
  return std::make_unique<WindowsOutputFile>(std::move(h));
}

bool OsFileSystem::remove_new(const std::filesystem::path& path) {
  return ::DeleteFileW(windows::extended_path(path).c_str()) != 0;
}

bool OsFileSystem::exists(const std::filesystem::path& path) {
  // Opening follows links; no access is asked, so this works on folders too.
  Handle h(::CreateFileW(windows::extended_path(path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.valid();
}

}  // namespace converter::platform
