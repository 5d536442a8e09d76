/*
 * Lists a folder through a Win32 find handle and tells whether a walk's root is a folder or a
 * file. Opening a listing already yields the first entry, so open_listing passes it on with the
 * handle, and the listing hands it out before asking for more. Entries come one at a time with
 * their kind, links reported as links; only the root is looked at through its link.
 */
#include "platform/os_file_system.hpp"
#include "platform/windows/file_io.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/paths.hpp"

namespace converter::platform {
namespace {

// A symbolic link or junction: a reparse point whose tag is a name surrogate.
bool is_link(DWORD attributes, DWORD reparse_tag) noexcept {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

// The link test comes first, because a junction or a link to a folder carries the directory
// attribute too. dwReserved0 holds the reparse tag only when the reparse attribute is set, which
// is_link checks before it reads the tag.
EntryKind kind_of(const WIN32_FIND_DATAW& data) noexcept {
  if (is_link(data.dwFileAttributes, data.dwReserved0)) return EntryKind::Link;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Folder;
  return EntryKind::File;
}

bool is_dot_or_dot_dot(const wchar_t* n) noexcept {
  return n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'));
}

// Owns the find handle, which needs FindClose rather than CloseHandle and so is not kept in a
// Handle. Copying is deleted because two copies would close it twice.
class WindowsListing final : public Listing {
 public:
  WindowsListing(HANDLE find, const WIN32_FIND_DATAW& first) noexcept
      : find_(find), data_(first), have_data_(true) {}
  WindowsListing(const WindowsListing&) = delete;
  WindowsListing& operator=(const WindowsListing&) = delete;
  ~WindowsListing() override { ::FindClose(find_); }

  std::expected<std::optional<Listed>, IoError> next() override {
    for (;;) {
      if (!have_data_) {
        if (!::FindNextFileW(find_, &data_)) {
          const DWORD code = ::GetLastError();
          if (code == ERROR_NO_MORE_FILES) return std::nullopt;
          return std::unexpected(IoError::from_os(int(code)));
        }
      }
      have_data_ = false;
      if (is_dot_or_dot_dot(data_.cFileName)) continue;
      return Listed{data_.cFileName, kind_of(data_)};
    }
  }

 private:
  HANDLE find_;
  WIN32_FIND_DATAW data_;
  // True while data_ holds an entry not yet handed out, which is so only before the first call of
  // next().
  bool have_data_;
};

}  // namespace

std::expected<std::unique_ptr<Listing>, IoError> OsFileSystem::open_listing(
    const std::filesystem::path& folder) {
  std::wstring pattern = windows::extended_path(folder);
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
  return std::make_unique<WindowsListing>(find, data);
}

// Backup semantics are needed to open a folder at all; asking for no access is enough to read the
// attributes.
std::expected<EntryKind, IoError> OsFileSystem::root_kind(const std::filesystem::path& root) {
  // Opening follows a root that is a link or junction.
  windows::Handle h(::CreateFileW(windows::extended_path(root).c_str(), 0, windows::SHARE_ALL,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(IoError::last_os_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    return std::unexpected(IoError::last_os_error());
  }
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder
                                                                 : EntryKind::File;
}

}  // namespace converter::platform
