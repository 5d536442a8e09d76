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

// Removes the file that `h` is open on, through the handle: a file this
// call made where a link led, before a byte was written to it.
void remove_made(HANDLE h) {
  Handle deleting(::ReOpenFile(h, DELETE, SHARE_ALL, 0));
  if (!deleting.valid()) return;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(deleting.get(), FileDispositionInfo, &disposition,
                               sizeof disposition);
}

class WindowsOutputFolder final : public OutputFolder {
 public:
  WindowsOutputFolder(std::filesystem::path folder, Handle handle,
                      std::optional<std::wstring> final, WhenHeld when_held) noexcept
      : folder_(std::move(folder)),
        handle_(std::move(handle)),
        final_(std::move(final)),
        when_held_(when_held) {}

  // Where the bytes go is judged on the opened handle, before a byte is
  // written or cut: the path the system resolved it to, links followed.
  Replaced replace(std::string_view name, const Check& check) override {
    const std::wstring path = windows::extended_path(folder_ / path_from_utf8(name));
    // One call opens the file that is there or makes it (also where a link
    // to nothing leads). CREATE_ALWAYS refuses a present file that is
    // hidden or a system file; opening it as it is and cutting it to zero
    // length replaces it like any other. A read-only file is still refused.
    Handle h = windows::create_file(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, when_held_);
    if (!h.valid()) {
      IoError error = IoError::last_os_error();
      return {exists_at(path), std::unexpected(std::move(error))};
    }
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (leads_outside(h.get())) {
      // Nothing outside is written or cut; a file made there goes again.
      if (!existed) remove_made(h.get());
      auto refused = check(Found{std::nullopt, true});
      return {existed, std::unexpected(refused ? std::move(*refused) : IoError::leads_outside())};
    }
    // A device, or a file system that cannot tell, gives no identity: such a
    // file cannot have been read as input either.
    Found found;
    if (const auto id = windows::handle_identity(h.get())) found.identity = id->file;
    if (existed) {
      if (auto refused = check(found)) return {true, std::unexpected(std::move(*refused))};
      // Only a file on a disk has a length to cut; a device or a pipe has none.
      if (::GetFileType(h.get()) == FILE_TYPE_DISK && !::SetEndOfFile(h.get())) {
        return {true, std::unexpected(IoError::last_os_error())};
      }
    }
    return {existed, std::make_unique<WindowsOutputFile>(std::move(h)), found.identity};
  }

 private:
  // True when the file `h` is open on lies outside the folder. Where the
  // system cannot tell the final path (some network file systems, a
  // device), the file is taken to be where its name is.
  bool leads_outside(HANDLE h) const {
    if (!final_ || ::GetFileType(h) != FILE_TYPE_DISK) return false;
    const auto final = windows::final_path_of(h);
    return final && !lies_below(*final, *final_);
  }

  std::filesystem::path folder_;
  Handle handle_;  // held, so that the folder checked is the folder written
  std::optional<std::wstring> final_;
  const WhenHeld when_held_;  // for a file another program holds
};

}  // namespace

namespace {

std::expected<std::unique_ptr<WindowsOutputFolder>, IoError> open_folder(
    const std::filesystem::path& folder, WhenHeld when_held) {
  Handle h(::CreateFileW(windows::extended_path(folder).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(IoError::last_os_error());
  // Where the system cannot tell the folder's final path, its files are
  // taken to be where their names are, as replace() takes them.
  std::optional<std::wstring> final;
  if (auto path_of = windows::final_path_of(h.get())) final = std::move(*path_of);
  return std::make_unique<WindowsOutputFolder>(folder, std::move(h), std::move(final), when_held);
}

}  // namespace

std::expected<std::unique_ptr<OutputFile>, IoError> OsFileSystem::create(
    const std::filesystem::path& path, WhenHeld when_held) {
  const std::filesystem::path parent = path.parent_path();
  auto folder = open_folder(parent.empty() ? std::filesystem::path(".") : parent, when_held);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto replaced = (*folder)->replace(name_to_utf8(path.filename().native()),
                                     [](const Found&) { return std::optional<IoError>(); });
  return std::move(replaced.file);
}

std::expected<std::unique_ptr<OutputFolder>, IoError> OsFileSystem::open_output_folder(
    const std::filesystem::path& folder) {
  auto opened = open_folder(folder, WhenHeld::WaitAWhile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(*opened);
}

bool OsFileSystem::exists(const std::filesystem::path& path) {
  return exists_at(windows::extended_path(path));
}

}  // namespace converter::platform
