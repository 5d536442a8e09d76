// What every Windows file open and write shares: the share mode, the
// largest single call, and the write loop over a handle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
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

// ReadFile and WriteFile take at most a DWORD; calls stay well below it.
inline constexpr std::size_t IO_CHUNK = std::size_t{1} << 30;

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

inline bool held_by_another(DWORD code) noexcept {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// `open()` (a call that yields a Handle and leaves its error in
// GetLastError), tried again while another program holds the file.
template <class Open>
Handle open_waiting(Open open) {
  for (int tries = 0;; ++tries) {
    Handle h = open();
    if (h.valid() || tries == SHARED_TRIES || !held_by_another(::GetLastError())) return h;
    ::Sleep(SHARED_PAUSE_MS);
  }
}

// CreateFileW, tried again while another program holds the file.
inline Handle create_file(const wchar_t* path, DWORD access, DWORD disposition, DWORD flags) {
  return open_waiting([&] {
    return Handle(::CreateFileW(path, access, SHARE_ALL, nullptr, disposition, flags, nullptr));
  });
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

// Which file `h` is, and its size.
struct HandleInfo {
  FileIdentity identity;
  std::uint64_t size;
};
inline std::expected<HandleInfo, IoError> handle_info(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(IoError::last_os_error());
  return HandleInfo{
      {info.dwVolumeSerialNumber,
       (std::uint64_t(info.nFileIndexHigh) << 32) | std::uint64_t(info.nFileIndexLow), 0},
      (std::uint64_t(info.nFileSizeHigh) << 32) | std::uint64_t(info.nFileSizeLow)};
}

}  // namespace converter::platform::windows
