#include <cstdio>

#include "platform/io_error.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"

namespace converter::platform {

std::string os_error_message(int code) {
  wchar_t* buffer = nullptr;
  // Language 0: the user's language, as the system chooses it.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) {
    return "Unknown error";  // from_os adds " (os error N)"
  }
  std::string message = windows::to_utf8(std::wstring_view(buffer, n));
  ::LocalFree(buffer);
  return as_one_line(std::move(message));
}

namespace windows {

IoError ntstatus_error(long status) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(status));
  std::string text = "NTSTATUS " + std::string(number);
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      ::GetModuleHandleW(L"ntdll.dll"), DWORD(status), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
      nullptr);
  // A message with places for values it is not given says less than the
  // status alone.
  if (n > 0 && buffer != nullptr &&
      std::wstring_view(buffer, n).find(L'%') == std::wstring_view::npos) {
    text = as_one_line(windows::to_utf8(std::wstring_view(buffer, n))) + " (" + text + ")";
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  return IoError::custom(IoErrorKind::Os, std::move(text));
}

}  // namespace windows

// Call it directly after the failed call: any API call in between may overwrite the thread's last
// error.
IoError IoError::last_os_error() { return from_os(int(::GetLastError())); }

int out_of_memory_code() noexcept { return ERROR_NOT_ENOUGH_MEMORY; }

// ERROR_NO_SYSTEM_RESOURCES is not among them: it comes from a request too
// large for a server's or the system's resources (reads are bounded for it,
// READ_CHUNK), and no descriptor given back mends it.
bool IoError::out_of_descriptors() const noexcept {
  return kind_ == IoErrorKind::Os && code_ == ERROR_TOO_MANY_OPEN_FILES;
}

}  // namespace converter::platform
