#include <optional>
#include <string>

#include "platform/file_names.hpp"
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

bool exists_at(const std::wstring& path) {
  // Opening follows links; no access is asked, so this works on folders too.
  Handle h(::CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.valid();
}

// True when `path` names something inside the folder `folder`, both final
// paths; names compare as the file system does, ignoring case.
bool lies_below(std::wstring_view path, std::wstring_view folder) {
  if (!folder.empty() && folder.back() == L'\\') folder.remove_suffix(1);
  if (path.size() <= folder.size() + 1 || path[folder.size()] != L'\\') return false;
  return ::CompareStringOrdinal(path.data(), int(folder.size()), folder.data(), int(folder.size()),
                                TRUE) == CSTR_EQUAL;
}

class WindowsOutputFolder final : public OutputFolder {
 public:
  WindowsOutputFolder(std::filesystem::path folder, Handle handle, std::wstring final) noexcept
      : folder_(std::move(folder)), handle_(std::move(handle)), final_(std::move(final)) {}

  Replaced replace(std::string_view name, const Check& check) override {
    const std::wstring path = windows::extended_path(folder_ / path_from_utf8(name));
    // CREATE_ALWAYS refuses a present file that is hidden or a system file;
    // opening it as it is and cutting it to zero length replaces it like any
    // other. A read-only file is still refused.
    Handle h = windows::create_file(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL);
    if (!h.valid()) {
      IoError error = IoError::last_os_error();
      return {exists_at(path), std::unexpected(std::move(error))};
    }
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    const bool disk = ::GetFileType(h.get()) == FILE_TYPE_DISK;
    Found found;
    // A device, or a file system that cannot tell, gives no identity: such a
    // file cannot have been read as input either.
    if (existed) {
      if (const auto info = windows::handle_info(h.get())) found.identity = info->identity;
    }
    // Where the system cannot tell the final path (some network file
    // systems, a device), the file is taken to be where its name is.
    std::optional<std::wstring> final;
    if (disk) {
      if (auto path_of = windows::final_path_of(h.get())) final = std::move(*path_of);
    }
    if (final) found.outside = !lies_below(*final, final_);
    if (auto refused = check(found)) {
      // A link to nothing made the file where it leads: taken back.
      h.reset();
      if (!existed && final) ::DeleteFileW(final->c_str());
      return {existed, std::unexpected(std::move(*refused))};
    }
    // Only a file on a disk has a length to cut; a device or a pipe has none.
    if (existed && disk && !::SetEndOfFile(h.get())) {
      return {true, std::unexpected(IoError::last_os_error())};
    }
    return {existed, std::make_unique<WindowsOutputFile>(std::move(h))};
  }

 private:
  std::filesystem::path folder_;
  Handle handle_;  // held, so that the folder checked is the folder written
  std::wstring final_;
};

}  // namespace

std::expected<std::unique_ptr<OutputFile>, IoError> OsFileSystem::create(
    const std::filesystem::path& path) {
  // CREATE_ALWAYS refuses a present file that is hidden or a system file;
  // opening it as it is and cutting it to zero length replaces it like any
  // other. A read-only file is still refused.
  Handle h = windows::create_file(windows::extended_path(path).c_str(), GENERIC_WRITE, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL);
  if (!h.valid()) return std::unexpected(IoError::last_os_error());
  // Only a file on a disk has a length to cut; a device or a pipe has none.
  if (::GetFileType(h.get()) == FILE_TYPE_DISK && !::SetEndOfFile(h.get())) {
    return std::unexpected(IoError::last_os_error());
  }
  return std::make_unique<WindowsOutputFile>(std::move(h));
}

std::expected<std::unique_ptr<OutputFolder>, IoError> OsFileSystem::open_output_folder(
    const std::filesystem::path& folder) {
  Handle h(::CreateFileW(windows::extended_path(folder).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(IoError::last_os_error());
  auto final = windows::final_path_of(h.get());
  if (!final) return std::unexpected(final.error());
  return std::make_unique<WindowsOutputFolder>(folder, std::move(h), std::move(*final));
}

bool OsFileSystem::exists(const std::filesystem::path& path) {
  return exists_at(windows::extended_path(path));
}

}  // namespace converter::platform
