#include <winternl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_file_system.hpp"
#include "platform/windows/file_io.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/paths.hpp"
#include "platform/windows/wide.hpp"

namespace converter::platform {
namespace {

using windows::Handle;
using windows::SHARE_ALL;

// A symbolic link or junction: a reparse point whose tag is a name surrogate.
bool is_link(DWORD attributes, DWORD reparse_tag) noexcept {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

bool is_dot_or_dot_dot(std::wstring_view n) noexcept { return n == L"." || n == L".."; }

// Opens `name`, one component, in the folder `parent` as it is: a link or
// junction there is opened as itself, not followed.
std::expected<Handle, IoError> open_in(HANDLE parent, std::wstring_view name, ACCESS_MASK access,
                                       ULONG options) {
  UNICODE_STRING object_name{};
  object_name.Buffer = const_cast<wchar_t*>(name.data());
  object_name.Length = USHORT(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = parent;
  attributes.ObjectName = &object_name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;  // as Win32 names are looked up
  NTSTATUS failed = 0;
  Handle opened = windows::open_waiting([&] {
    IO_STATUS_BLOCK status{};
    HANDLE h = nullptr;
    const NTSTATUS result = ::NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                           &attributes, &status, nullptr, 0, SHARE_ALL, FILE_OPEN,
                                           options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (result < 0) {
      failed = result;
      ::SetLastError(::RtlNtStatusToDosError(result));
      return Handle();
    }
    return Handle(h);
  });
  if (opened.valid()) return opened;
  if (::GetLastError() == ERROR_MR_MID_NOT_FOUND)
    return std::unexpected(windows::ntstatus_error(failed));
  return std::unexpected(IoError::from_os(int(::GetLastError())));
}

// The attributes and reparse tag of an open handle.
std::expected<FILE_ATTRIBUTE_TAG_INFO, IoError> tag_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(IoError::last_os_error());
  }
  return tag;
}

// A folder `name` in `parent`, refused when a link or junction, or no
// folder, stands there.
std::expected<Handle, IoError> open_folder_in(HANDLE parent, std::wstring_view name) {
  auto folder =
      open_in(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
              FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT);
  if (!folder) return folder;
  const auto tag = tag_of(folder->get());
  if (!tag) return std::unexpected(tag.error());
  if (is_link(tag->FileAttributes, tag->ReparseTag)) {
    return std::unexpected(IoError::from_os(ERROR_CANT_ACCESS_FILE));
  }
  return folder;
}

// The classes a folder is listed in, best first: the 128-bit file IDs
// that FILE_ID_INFO gives too; the 64-bit ones, which are their first half
// on NTFS; none, which every redirector answers (some SMB servers and
// remote-desktop drives refuse the classes with IDs).
enum class ListingClass : int { IdExtd, IdBoth, Full };

// Whether `code`, from a listing's first call, says the class is refused.
bool class_refused(DWORD code) noexcept {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_LEVEL ||
         code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_CALL_NOT_IMPLEMENTED;
}

// What one entry of a listing says, whatever the class.
struct ListedEntry {
  std::wstring_view name;
  DWORD attributes;
  DWORD reparse_tag;
  std::optional<FileIdentity> identity;
};

// Lists the folder behind an open handle, so that what is listed is the
// folder that was checked when it was opened.
class WindowsListing final : public Listing {
 public:
  // `system_folders_hidden`: the folder is the root of a volume, whose
  // recycle bin and system folder are the system's, not the office's.
  // `volume`: the serial number of the volume the folder is on, where known.
  // `best`: the best class the tree's folders are listed in, shared by its
  // listings, so that a refused class is asked once, not once a folder.
  WindowsListing(std::shared_ptr<const Handle> folder, bool system_folders_hidden,
                 std::optional<std::uint64_t> volume,
                 std::shared_ptr<std::atomic<ListingClass>> best) noexcept
      : folder_(std::move(folder)),
        system_folders_hidden_(system_folders_hidden),
        volume_(volume),
        best_(std::move(best)) {}

  std::expected<std::optional<Listed>, IoError> next() override {
    for (;;) {
      if (next_ == nullptr) {
        if (auto filled = fill(); !filled || !*filled) {
          if (!filled) return std::unexpected(std::move(filled.error()));
          return std::nullopt;
        }
        next_ = buffer_.data();
      }
      const ListedEntry entry = take();
      if (is_dot_or_dot_dot(entry.name)) continue;
      if (system_folders_hidden_ && is_system_folder(entry.name)) continue;
      EntryKind kind = EntryKind::File;
      if (is_link(entry.attributes, entry.reparse_tag)) {
        kind = EntryKind::Link;
      } else if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        kind = EntryKind::Folder;
      }
      return Listed{std::wstring(entry.name), kind, entry.identity};
    }
  }

 private:
  // The next entries into the buffer: true, or false at the end of the
  // listing. A class refused by the first call gives way to the next one;
  // any other error is the folder's.
  std::expected<bool, IoError> fill() {
    if (!started_) current_ = best_->load(std::memory_order_relaxed);
    for (;;) {
      static constexpr FILE_INFO_BY_HANDLE_CLASS CLASSES[] = {
          FileIdExtdDirectoryInfo, FileIdBothDirectoryInfo, FileFullDirectoryInfo};
      if (::GetFileInformationByHandleEx(folder_->get(), CLASSES[int(current_)], buffer_.data(),
                                         DWORD(buffer_.size()))) {
        started_ = true;
        return true;
      }
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) return false;
      if (started_ || current_ == ListingClass::Full || !class_refused(code)) {
        return std::unexpected(IoError::from_os(int(code)));
      }
      current_ = ListingClass(int(current_) + 1);
      best_->store(current_, std::memory_order_relaxed);
    }
  }

  // The entry at next_, which moves on to the one after it. For a reparse
  // point, the field of the extended attributes' size holds its tag.
  ListedEntry take() {
    const unsigned char* at = next_;
    const auto step = [this, at](ULONG offset) { next_ = offset == 0 ? nullptr : at + offset; };
    switch (current_) {
      case ListingClass::IdExtd: {
        const auto* info = reinterpret_cast<const FILE_ID_EXTD_DIR_INFO*>(at);
        step(info->NextEntryOffset);
        return {{info->FileName, info->FileNameLength / sizeof(wchar_t)},
                info->FileAttributes,
                info->ReparsePointTag,
                volume_ ? windows::identity_of(*volume_, info->FileId) : std::nullopt};
      }
      case ListingClass::IdBoth: {
        const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        step(info->NextEntryOffset);
        return {{info->FileName, info->FileNameLength / sizeof(wchar_t)},
                info->FileAttributes,
                info->EaSize,
                volume_ ? windows::identity_of(*volume_, std::uint64_t(info->FileId.QuadPart))
                        : std::nullopt};
      }
      case ListingClass::Full: break;
    }
    const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
    step(info->NextEntryOffset);
    return {{info->FileName, info->FileNameLength / sizeof(wchar_t)},
            info->FileAttributes,
            info->EaSize,
            std::nullopt};
  }

 private:
  static bool is_system_folder(std::wstring_view name) noexcept {
    for (const std::wstring_view system : {L"$RECYCLE.BIN", L"System Volume Information"}) {
      if (name.size() == system.size() &&
          ::CompareStringOrdinal(name.data(), int(name.size()), system.data(), int(system.size()),
                                 TRUE) == CSTR_EQUAL) {
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<const Handle> folder_;
  const bool system_folders_hidden_;
  const std::optional<std::uint64_t> volume_;
  std::shared_ptr<std::atomic<ListingClass>> best_;
  ListingClass current_ = ListingClass::IdExtd;
  bool started_ = false;  // a call of current_ succeeded
  alignas(8) std::array<unsigned char, 64 * 1024> buffer_{};
  const unsigned char* next_ = nullptr;
};

// The root's handle; everything below it is opened one component at a
// time, each relative to the folder before it, and refused where a link or
// junction stands. Folders opened lately are kept for the files and folders
// in them, so a file in a folder just opened costs one open.
// Each read names its offset, so that reads need not follow one another;
// on a handle opened for synchronous reads the system still takes them one
// at a time.
class WindowsFile final : public ReadableFile {
 public:
  WindowsFile(Handle file, const windows::HandleInfo& info) noexcept
      : file_(std::move(file)), size_(std::size_t(info.size)), identity_(info.identity) {}

  std::size_t size() const noexcept override { return size_; }
  std::optional<FileIdentity> identity() const noexcept override { return identity_; }

  // Fewer than `capacity` bytes only where the file ends: a read larger
  // than one call takes is made of several.
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, char* destination,
                                              std::size_t capacity) override {
    std::size_t total = 0;
    while (total < capacity) {
      const std::uint64_t from = offset + total;
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(from);
      at.OffsetHigh = static_cast<DWORD>(from >> 32);
      const DWORD asked = DWORD(std::min(capacity - total, windows::READ_CHUNK));
      DWORD got = 0;
      if (!::ReadFile(file_.get(), destination + total, asked, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
        return std::unexpected(IoError::last_os_error());
      }
      total += got;
      if (got < asked) break;
    }
    return total;
  }

 private:
  Handle file_;
  std::size_t size_;
  std::optional<FileIdentity> identity_;
};

class WindowsTree final : public Tree {
 public:
  explicit WindowsTree(Handle root) : root_(std::make_shared<const Handle>(std::move(root))) {
    const auto final = windows::final_path_of(root_->get());
    volume_root_ = final && windows::is_volume_root(*final);
    // Every folder the walk enters is on the root's volume: a mounted
    // volume is a junction, which is never entered. Asked once, not once a
    // folder, which on a file server would be a round trip each.
    if (const auto id = windows::handle_identity(root_->get())) volume_ = id->volume;
  }

  std::expected<std::unique_ptr<Listing>, IoError> open_listing(
      const std::filesystem::path& below) override {
    auto folder = folder_at(below);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return std::make_unique<WindowsListing>(std::move(*folder), volume_root_ && below.empty(),
                                            volume_, best_class_);
  }

  std::expected<std::unique_ptr<ReadableFile>, IoError> open_file(
      const std::filesystem::path& below) override {
    auto folder = folder_at(below.parent_path());
    if (!folder) {
      if (folder.error().os_code() == ERROR_CANT_ACCESS_FILE) {
        return std::unexpected(IoError::not_a_regular_file());
      }
      return std::unexpected(std::move(folder.error()));
    }
    const std::wstring name = below.filename().native();
    // The listing said a regular file; what is opened must still be one. A
    // link or junction put in its place is opened as itself, not followed,
    // and refused like a folder, a pipe or a device. Other reparse points
    // (files kept in the cloud, deduplicated files) are regular files and
    // are opened again, the usual way, so that their content is read.
    auto file = open_in((*folder)->get(), name, GENERIC_READ, FILE_OPEN_REPARSE_POINT);
    if (!file) return std::unexpected(std::move(file.error()));
    if (::GetFileType(file->get()) != FILE_TYPE_DISK) {
      return std::unexpected(IoError::not_a_regular_file());
    }
    const auto tag = tag_of(file->get());
    if (!tag) return std::unexpected(tag.error());
    if ((tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::unexpected(IoError::not_a_regular_file());
    }
    if ((tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (IsReparseTagNameSurrogate(tag->ReparseTag)) {
        return std::unexpected(IoError::not_a_regular_file());
      }
      const auto first = windows::handle_info(file->get());
      if (!first) return std::unexpected(first.error());
      file = open_in((*folder)->get(), name, GENERIC_READ, 0);
      if (!file) return std::unexpected(std::move(file.error()));
      // A link swapped in between the two opens would have been followed.
      const auto second = windows::handle_info(file->get());
      if (!second) return std::unexpected(second.error());
      if (second->identity != first->identity)
        return std::unexpected(IoError::not_a_regular_file());
    }
    const auto info = windows::handle_info(file->get());
    if (!info) return std::unexpected(info.error());
    return std::make_unique<WindowsFile>(std::move(*file), *info);
  }

 private:
  static constexpr std::size_t KEPT_FOLDERS = 16;
  struct Kept {
    std::filesystem::path below;
    std::shared_ptr<const Handle> folder;
    std::uint64_t used;
  };

  // The folder `below`, from the nearest folder kept (or the root) one
  // component at a time.
  std::expected<std::shared_ptr<const Handle>, IoError> folder_at(
      const std::filesystem::path& below) {
    if (below.empty()) return root_;
    std::shared_ptr<const Handle> from = root_;
    std::filesystem::path from_below;
    {
      const std::lock_guard lock(mutex_);
      for (std::filesystem::path p = below; !p.empty(); p = p.parent_path()) {
        if (Kept* kept = find(p)) {
          kept->used = ++clock_;
          if (p == below) return kept->folder;
          from = kept->folder;
          from_below = p;
          break;
        }
      }
    }
    const std::filesystem::path rest =
        below.lexically_relative(from_below.empty() ? "." : from_below);
    std::shared_ptr<const Handle> folder = from;
    for (const auto& name : from_below.empty() ? below : rest) {
      auto next = open_folder_in(folder->get(), name.native());
      if (!next) return std::unexpected(std::move(next.error()));
      folder = std::make_shared<const Handle>(std::move(*next));
    }
    keep(below, folder);
    return folder;
  }

  Kept* find(const std::filesystem::path& below) {
    for (Kept& kept : kept_) {
      if (kept.below == below) return &kept;
    }
    return nullptr;
  }

  void keep(const std::filesystem::path& below, const std::shared_ptr<const Handle>& folder) {
    const std::lock_guard lock(mutex_);
    if (find(below) != nullptr) return;
    if (kept_.size() < KEPT_FOLDERS) {
      kept_.push_back({below, folder, ++clock_});
      return;
    }
    Kept* oldest = &kept_.front();
    for (Kept& kept : kept_) {
      if (kept.used < oldest->used) oldest = &kept;
    }
    *oldest = {below, folder, ++clock_};
  }

  std::shared_ptr<const Handle> root_;
  bool volume_root_ = false;
  std::optional<std::uint64_t> volume_;
  std::shared_ptr<std::atomic<ListingClass>> best_class_ =
      std::make_shared<std::atomic<ListingClass>>(ListingClass::IdExtd);
  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::uint64_t clock_ = 0;
};

}  // namespace

std::expected<std::shared_ptr<Tree>, IoError> OsFileSystem::open_tree(
    const std::filesystem::path& root) {
  // Opening follows a root that is a link or junction.
  Handle h(::CreateFileW(windows::extended_path(root).c_str(),
                         FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(IoError::last_os_error());
  return std::make_shared<WindowsTree>(std::move(h));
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
