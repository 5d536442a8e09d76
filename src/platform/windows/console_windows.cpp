#include "platform/console.hpp"
#include "platform/windows/console_chunk.hpp"
#include "platform/windows/file_io.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"

namespace converter::platform {
namespace {

bool is_missing(HANDLE h) noexcept { return h == nullptr || h == INVALID_HANDLE_VALUE; }

std::expected<void, IoError> write_handle(DWORD which, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(which);
  // A process started without this stream: everything goes nowhere.
  if (is_missing(h)) return {};
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows UTF-16; umlauts in names and keys come out right.
    const std::wstring wide = windows::to_wide(bytes);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD want = DWORD(windows::console_chunk(rest, 8192));
      if (!::WriteConsoleW(h, rest.data(), want, &written, nullptr)) {
        return std::unexpected(IoError::last_os_error());
      }
      if (written == 0) return std::unexpected(IoError::write_zero());
      rest.remove_prefix(written);
    }
    return {};
  }
  auto written = windows::write_all(h, bytes);
  // A handle that names nothing is as good as a missing one.
  if (!written && written.error().os_code() == ERROR_INVALID_HANDLE) return {};
  return written;
}

}  // namespace

// Windows hands out no standard handle number that a file could take over;
// a missing handle is treated as a sink when written.
void guard_standard_streams() noexcept {}

std::expected<void, IoError> write_stdout(std::string_view bytes) {
  return write_handle(STD_OUTPUT_HANDLE, bytes);
}

void write_stderr(std::string_view bytes) noexcept { (void)write_handle(STD_ERROR_HANDLE, bytes); }

}  // namespace converter::platform
