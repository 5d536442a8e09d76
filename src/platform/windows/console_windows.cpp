#include <algorithm>
#include <optional>

#include "platform/console.hpp"
#include "platform/windows/console_chunk.hpp"
#include "platform/windows/file_io.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"

namespace converter::platform {
namespace {

bool is_missing(HANDLE h) noexcept { return h == nullptr || h == INVALID_HANDLE_VALUE; }

// The bytes of `bytes` that hold its first `lines` lines, each with its line feed.
std::size_t bytes_of_lines(std::string_view bytes, std::size_t lines) noexcept {
  std::size_t at = 0;
  for (; lines > 0; --lines) at = bytes.find('\n', at) + 1;
  return at;
}

std::expected<void, StoppedWrite> write_handle(DWORD which, std::string_view bytes) {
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
      std::optional<IoError> error;
      if (!::WriteConsoleW(h, rest.data(), want, &written, nullptr)) {
        error = IoError::last_os_error();
      } else if (written == 0) {
        error = IoError::write_zero();
      }
      if (error) {
        // What the console took, counted in whole lines: a line feed is one
        // character in both forms.
        const std::wstring_view done(wide.data(), wide.size() - rest.size());
        const auto lines = std::size_t(std::count(done.begin(), done.end(), L'\n'));
        return std::unexpected(StoppedWrite{bytes_of_lines(bytes, lines), std::move(*error)});
      }
      rest.remove_prefix(written);
    }
    return {};
  }
  std::size_t taken = 0;
  auto written = windows::write_all(h, bytes, &taken);
  // A handle that names nothing is as good as a missing one.
  if (!written && written.error().os_code() == ERROR_INVALID_HANDLE) return {};
  if (!written) return std::unexpected(StoppedWrite{taken, std::move(written.error())});
  return {};
}

}  // namespace

// Windows hands out no standard handle number that a file could take over;
// a missing handle is treated as a sink when written.
void guard_standard_streams() noexcept {}

std::expected<void, StoppedWrite> write_stdout(std::string_view bytes) {
  return write_handle(STD_OUTPUT_HANDLE, bytes);
}

void write_stderr(std::string_view bytes) noexcept {
  // Nothing here may allocate: the report may be about memory that ran out.
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (is_missing(h)) return;
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(h, &mode) != 0;
  while (!bytes.empty()) {
    std::size_t take = std::min<std::size_t>(bytes.size(), 1024);
    DWORD written = 0;
    if (console) {
      // Cut before a byte that continues a UTF-8 sequence, so that each
      // piece converts whole.
      while (take < bytes.size() && take > 1 &&
             (static_cast<unsigned char>(bytes[take]) & 0xC0) == 0x80) {
        --take;
      }
      wchar_t wide[1024];
      const int n = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(take), wide, 1024);
      if (n <= 0 || !::WriteConsoleW(h, wide, DWORD(n), &written, nullptr)) return;
    } else if (!::WriteFile(h, bytes.data(), DWORD(take), &written, nullptr) || written == 0) {
      return;
    } else {
      take = written;
    }
    bytes.remove_prefix(take);
  }
}

}  // namespace converter::platform
