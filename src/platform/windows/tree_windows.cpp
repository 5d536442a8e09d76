#include <array>
#include <memory>
#include <string>

#include "platform/os_file_system.hpp"
#include "platform/windows/file_io.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/paths.hpp"

namespace converter::platform {
namespace {

using windows::Handle;
using windows::SHARE_ALL;

// A symbolic link or junction: a reparse point whose tag is a name surrogate.
bool is_link(DWORD attributes, DWORD reparse_tag) noexcept {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

bool is_dot_or_dot_dot(std::wstring_view n) noexcept { return n == L"." || n == L".."; }

// The path the system reaches `h` by, every link and junction on the way
// resolved; empty when it cannot tell.
std::wstring final_path(HANDLE h) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), DWORD(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);
  }
}

bool same_path(std::wstring_view a, std::wstring_view b) noexcept {
  return ::CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Lists the folder behind an open handle, so that what is listed is the
// folder that was checked when it was opened.
class WindowsListing final : public Listing {
 public:
  explicit WindowsListing(Handle folder) noexcept : folder_(std::move(folder)) {}

  std::expected<std::optional<Listed>, IoError> next() override {
    for (;;) {
      if (next_ == nullptr) {
        if (!::GetFileInformationByHandleEx(folder_.get(), FileIdBothDirectoryInfo, buffer_.data(),
                                            DWORD(buffer_.size()))) {
          const DWORD code = ::GetLastError();
          if (code == ERROR_NO_MORE_FILES) return std::nullopt;
          return std::unexpected(IoError::from_os(int(code)));
        }
        next_ = buffer_.data();
      }
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(next_);
      next_ = info->NextEntryOffset == 0 ? nullptr : next_ + info->NextEntryOffset;
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (is_dot_or_dot_dot(name)) continue;
      // For a reparse point, the field of the extended attributes' size holds its tag.
      EntryKind kind = EntryKind::File;
      if (is_link(info->FileAttributes, info->EaSize)) {
        kind = EntryKind::Link;
      } else if ((info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        kind = EntryKind::Folder;
      }
      return Listed{std::wstring(name), kind};
    }
  }

 private:
  Handle folder_;
  alignas(8) std::array<unsigned char, 64 * 1024> buffer_{};
  const unsigned char* next_ = nullptr;
};

// The root's final path; everything below it is opened by its full path and
// refused unless the system reached it by exactly that path, which it does
// not where a component on the way was swapped for a link or junction.
class WindowsTree final : public Tree {
 public:
  explicit WindowsTree(std::wstring root) noexcept : root_(std::move(root)) {}

  std::expected<std::unique_ptr<Listing>, IoError> open_listing(
      const std::filesystem::path& below) override {
    const std::wstring path = path_of(below);
    Handle folder(::CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder.valid()) return std::unexpected(IoError::last_os_error());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(folder.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return std::unexpected(IoError::last_os_error());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        is_link(tag.FileAttributes, tag.ReparseTag) || !same_path(final_path(folder.get()), path)) {
      return std::unexpected(IoError::from_os(ERROR_DIRECTORY));
    }
    return std::make_unique<WindowsListing>(std::move(folder));
  }

  std::expected<TextArena::Room, IoError> read_whole_file(const std::filesystem::path& below,
                                                          TextArena& arena) override {
    // The listing said a regular file; what is opened must still be one. A
    // link or junction put in its place is opened as itself, not followed,
    // and refused like a folder, a pipe or a device. Other reparse points
    // (files kept in the cloud, deduplicated files) are regular files and
    // are opened again, the usual way, so that their content is read.
    const std::wstring name = path_of(below);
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
    // A link or junction on the way: the file lies elsewhere.
    if (!same_path(final_path(file.get()), name)) {
      return std::unexpected(IoError::not_a_regular_file());
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(IoError::last_os_error());

    return read_into(
        arena, size.QuadPart > 0 ? std::size_t(size.QuadPart) : 0,
        [&file](char* destination, std::size_t capacity) -> std::expected<std::size_t, IoError> {
          DWORD got = 0;
          if (!::ReadFile(file.get(), destination, DWORD(std::min(capacity, windows::IO_CHUNK)),
                          &got, nullptr)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
            return std::unexpected(IoError::last_os_error());
          }
          return std::size_t(got);
        });
  }

 private:
  std::wstring path_of(const std::filesystem::path& below) const {
    std::wstring path = root_;
    for (const auto& name : below) {
      if (!path.ends_with(L'\\')) path += L'\\';
      path += name.native();
    }
    return path;
  }

  std::wstring root_;
};

}  // namespace

std::expected<std::shared_ptr<Tree>, IoError> OsFileSystem::open_tree(
    const std::filesystem::path& root) {
  // Opening follows a root that is a link or junction.
  Handle h(::CreateFileW(windows::extended_path(root).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(IoError::last_os_error());
  std::wstring path = final_path(h.get());
  if (path.empty()) return std::unexpected(IoError::last_os_error());
  return std::make_shared<WindowsTree>(std::move(path));
}

std::expected<EntryKind, IoError> OsFileSystem::root_kind(const std::filesystem::path& root) {
  // Opening follows a root that is a link or junction.
  Handle h(::CreateFileW(windows::extended_path(root).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(IoError::last_os_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    return std::unexpected(IoError::last_os_error());
  }
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder
                                                                 : EntryKind::File;
}

}  // namespace converter::platform
