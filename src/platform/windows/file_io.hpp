// What every Windows file open and write shares: the share mode, the
// largest single call, and the write loop over a handle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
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
