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
