// What every Windows file open and write shares: the share mode, the
// largest single call, and the write loop over a handle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"
#include "platform/io_error.hpp"
#include "platform/windows/handle.hpp"
#include "platform/write_all.hpp"

namespace converter::platform::windows {

// Every file is opened so that other programs may still read, write and
// delete it.
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// WriteFile takes at most a DWORD; calls stay well below it.
inline constexpr std::size_t IO_CHUNK = std::size_t{1} << 30;
// The most one ReadFile asks for: a single large request to an SMB share
// can fail for want of the server's or the redirector's resources
// (ERROR_NO_SYSTEM_RESOURCES), where requests of this size do not. Files
// of up to this size are still read in one request, so no round trip is
// added for them.
inline constexpr std::size_t READ_CHUNK = std::size_t{32} << 20;

// One WriteFile call as a write step.
inline std::expected<Written, IoError> write_some(HANDLE h, std::string_view bytes) {
  DWORD written = 0;
  if (!::WriteFile(h, bytes.data(), DWORD(std::min(bytes.size(), IO_CHUNK)), &written, nullptr)) {
    return std::unexpected(IoError::last_os_error());
  }
  return Written{written, false};
}

inline std::expected<void, IoError> write_all(HANDLE h, std::string_view bytes,
                                              std::size_t* taken = nullptr) {
  return platform::write_all(
      bytes, [h](std::string_view rest) { return write_some(h, rest); }, taken);
}

// An error for an NT status that has no Win32 error: the text ntdll holds
// for it, and the status itself. Implemented beside the other OS errors.
IoError ntstatus_error(long status);

// Another program may hold a file for a moment without sharing it (a virus
// scanner, a backup tool): an open refused for that is tried again this
// many times, this far apart, before its error stands.
inline constexpr int SHARED_TRIES = 5;
inline constexpr DWORD SHARED_PAUSE_MS = 200;

// Only an open is refused for a file held so. ERROR_LOCK_VIOLATION comes
// from a read or a write of a range another program has locked; it is not
// waited out: a program that locks a range (a database, not Excel, which
// holds the whole file without sharing it) keeps it locked far longer than
// a second, so the read or write fails with it at once.
inline bool held_by_another(DWORD code) noexcept { return code == ERROR_SHARING_VIOLATION; }

// `open()` (a call that yields a Handle and leaves its error in
// GetLastError), tried again while another program holds the file, unless
// `when_held` says not to wait.
template <class Open>
Handle open_waiting(Open open, WhenHeld when_held = WhenHeld::WaitAWhile) {
  const int tries = when_held == WhenHeld::WaitAWhile ? SHARED_TRIES : 0;
  for (int tried = 0;; ++tried) {
    Handle h = open();
    if (h.valid() || tried == tries || !held_by_another(::GetLastError())) return h;
    ::Sleep(SHARED_PAUSE_MS);
  }
}

// CreateFileW, tried again while another program holds the file.
inline Handle create_file(const wchar_t* path, DWORD access, DWORD disposition, DWORD flags,
                          WhenHeld when_held = WhenHeld::WaitAWhile) {
  return open_waiting(
      [&] {
        return Handle(::CreateFileW(path, access, SHARE_ALL, nullptr, disposition, flags, nullptr));
      },
      when_held);
}

// The path of what `h` is open on, as the system resolves it: links and
// junctions followed, mapped drives and letters of the same volume told
// apart, each name in the case it is stored in.
inline std::expected<std::wstring, IoError> final_path_of(HANDLE h) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), DWORD(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(IoError::last_os_error());
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);
  }
}

// True when the folder `final` (a final path) is the root of a volume or of
// a share: "\\?\X:\" or "\\?\UNC\server\share".
inline bool is_volume_root(std::wstring_view final) {
  if (final.ends_with(L"\\")) final.remove_suffix(1);
  if (final.starts_with(L"\\\\?\\UNC\\")) {
    final.remove_prefix(8);
    return std::count(final.begin(), final.end(), L'\\') == 1;
  }
  return final.size() == 6 && final.starts_with(L"\\\\?\\") && final[5] == L':';
}

// A file's identity from its volume's serial number and its 128-bit file
// ID (as FILE_ID_INFO and FILE_ID_EXTD_DIR_INFO give it); nullopt for an ID
// of 0, which a file system that has none gives every file.
inline std::optional<FileIdentity> identity_of(std::uint64_t volume, const FILE_ID_128& id) {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::memcpy(&low, id.Identifier, sizeof low);
  std::memcpy(&high, id.Identifier + sizeof low, sizeof high);
  if (low == 0 && high == 0) return std::nullopt;
  return FileIdentity{volume, low, high};
}
// The same from a 64-bit file ID, which on NTFS is the 128-bit one's first
// half.
inline std::optional<FileIdentity> identity_of(std::uint64_t volume, std::uint64_t id) {
  if (id == 0) return std::nullopt;
  return FileIdentity{volume, id, 0};
}

// Which volume and file `h` is open on. FILE_ID_INFO where the system has
// it: on ReFS the 64-bit file index of BY_HANDLE_FILE_INFORMATION is not
// unique. Both give the volume's serial number in the same form only within
// one kind, so every identity of the run comes from the same call.
struct HandleIdentity {
  std::uint64_t volume;
  std::optional<FileIdentity> file;
};
inline std::expected<HandleIdentity, IoError> handle_identity(HANDLE h) {
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    return HandleIdentity{id.VolumeSerialNumber, identity_of(id.VolumeSerialNumber, id.FileId)};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(IoError::last_os_error());
  const std::uint64_t index =
      (std::uint64_t(info.nFileIndexHigh) << 32) | std::uint64_t(info.nFileIndexLow);
  return HandleIdentity{info.dwVolumeSerialNumber, identity_of(info.dwVolumeSerialNumber, index)};
}

// Which file `h` is (nullopt where the system cannot tell), and its size.
struct HandleInfo {
  std::optional<FileIdentity> identity;
  std::uint64_t size;
};
inline std::expected<HandleInfo, IoError> handle_info(HANDLE h) {
  const auto identity = handle_identity(h);
  if (!identity) return std::unexpected(identity.error());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return std::unexpected(IoError::last_os_error());
  return HandleInfo{identity->file, std::uint64_t(size.QuadPart)};
}

}  // namespace converter::platform::windows
