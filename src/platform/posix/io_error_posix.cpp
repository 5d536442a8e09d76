#include <cerrno>
#include <cstring>

#include "platform/io_error.hpp"

namespace converter::platform {

std::string os_error_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns the message, which may or may not be `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return without_trailing_space(message != nullptr ? message : "Unknown error");
}

IoError IoError::last_os_error() { return from_os(errno); }

int out_of_memory_code() noexcept { return ENOMEM; }

bool IoError::out_of_descriptors() const noexcept {
  return kind_ == IoErrorKind::Os && (code_ == EMFILE || code_ == ENFILE);
}

}  // namespace converter::platform
