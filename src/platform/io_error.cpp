#include "platform/io_error.hpp"

#include "text/utf8.hpp"

namespace converter::platform {

IoError IoError::from_os(int code) {
  std::string message = os_error_message(code);
  std::string display = message + " (os error " + std::to_string(code) + ")";
  return IoError(IoErrorKind::Os, code, std::move(message), std::move(display));
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  std::string display = message;
  return IoError(kind, 0, std::move(message), std::move(display));
}

std::string IoError::debug() const {
  if (kind_ == IoErrorKind::Os) {
    return "Os { code: " + std::to_string(code_) + ", message: " + text::debug_quoted(message_) +
           " }";
  }
  static constexpr const char* NAMES[] = {"Os", "InvalidInput", "InvalidData", "WriteZero",
                                          "AlreadyExists"};
  return std::string("Custom { kind: ") + NAMES[static_cast<int>(kind_)] +
         ", error: " + text::debug_quoted(message_) + " }";
}

}  // namespace converter::platform
