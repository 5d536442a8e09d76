/*
 * Builds I/O error values and tidies their texts. The factories lead to the private constructor,
 * which puts the bare message and the display text into one shared, constant block. The kind then
 * decides which of two forms debug() writes.
 */
#include "platform/io_error.hpp"

#include "text/utf8.hpp"

namespace converter::platform {
namespace {

// Its texts are allocated here once; out_of_memory() then copies only a shared pointer.
const IoError OUT_OF_MEMORY = IoError::from_os(out_of_memory_code());

}  // namespace

IoError IoError::out_of_memory() noexcept { return OUT_OF_MEMORY; }

IoError IoError::from_os(int code) {
  std::string message = os_error_message(code);
  // Built while `message` still holds its text, since the return moves it away.
  std::string display = message + " (os error " + std::to_string(code) + ")";
  return IoError(IoErrorKind::Os, code, std::move(message), std::move(display));
}

IoError IoError::from_error_code(const std::error_code& code) {
  // Only generic codes are C library numbers; a system-category value goes to from_os unchanged.
  if (code.category() != std::generic_category()) return from_os(code.value());
  // The C library's text, which on Windows differs from the system's for the
  // same number.
  std::string message = without_trailing_space(std::generic_category().message(code.value()));
  std::string display = message + " (os error " + std::to_string(code.value()) + ")";
  return IoError(IoErrorKind::Os, code.value(), std::move(message), std::move(display));
}

std::string without_trailing_space(std::string message) {
  const std::size_t end = message.find_last_not_of(" \t\r\n");
  // A message that is empty or all white space has no last character to keep and is erased whole.
  message.erase(end == std::string::npos ? 0 : end + 1);
  return message;
}

std::string as_one_line(std::string message) {
  const std::size_t start = message.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && message[start] == '{') {
    const std::size_t close = message.find('}', start);
    const std::size_t text =
        close == std::string::npos ? close : message.find_first_not_of(" \t", close + 1);
    // "{a} b" keeps its braces, because text follows on the same line.
    if (text != std::string::npos && (message[text] == '\r' || message[text] == '\n')) {
      message.erase(0, text);
    }
  }
  std::string line;
  line.reserve(message.size());
  bool in_break = false;
  for (const char c : message) {
    if (c == '\r' || c == '\n') {
      in_break = true;
      continue;
    }
    if (in_break && (c == ' ' || c == '\t')) continue;
    // A break is settled only at the next visible character, so leading and trailing breaks add no
    // space: "\r\nNo \r\n access\r\n" becomes "No access".
    if (in_break) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (!line.empty()) line += ' ';
      in_break = false;
    }
    line += c;
  }
  return without_trailing_space(std::move(line));
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  std::string display = message;
  return IoError(kind, 0, std::move(message), std::move(display));
}

IoError IoError::write_zero() {
  return custom(IoErrorKind::WriteZero, "failed to write whole buffer");
}

IoError IoError::not_a_regular_file() {
  return custom(IoErrorKind::InvalidInput, "not a regular file");
}

IoError IoError::leads_outside() {
  return custom(IoErrorKind::InvalidInput, "a link that leads outside the working folder");
}

std::string IoError::debug() const {
  if (kind_ == IoErrorKind::Os) {
    return "Os { code: " + std::to_string(code_) +
           ", message: " + text::debug_quoted(texts_->message) + " }";
  }
  // Indexed by the kind's value, so the order must match IoErrorKind.
  static constexpr const char* NAMES[] = {"Os", "InvalidInput", "InvalidData", "WriteZero",
                                          "AlreadyExists"};
  return std::string("Custom { kind: ") + NAMES[static_cast<int>(kind_)] +
         ", error: " + text::debug_quoted(texts_->message) + " }";
}

}  // namespace converter::platform
