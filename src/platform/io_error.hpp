// The I/O error value: an OS error code with the system's message, or an
// error raised by the program itself with a message of its own.
#pragma once

#include <string>
#include <system_error>

namespace converter::platform {

// What kind of failure a program-raised error is. OS errors are `Os`.
enum class IoErrorKind {
  Os,
  InvalidInput,   // a name or argument the program refuses to use
  InvalidData,    // content that is not what it must be
  WriteZero,      // a write that took no bytes
  AlreadyExists,  // a name this run has already used
};

class IoError {
 public:
  // An error reported by the operating system. Its display text is the
  // system's message for `code` (trailing white space removed), then
  // " (os error N)". Implemented once per OS.
  static IoError from_os(int code);
  // An error code of the C++ library: a C library error number (the generic
  // category) is shown with the C library's text, any other as from_os.
  static IoError from_error_code(const std::error_code& code);
  // The error of the last failed system call on this thread.
  static IoError last_os_error();
  // The OS error for memory that cannot be had.
  static IoError out_of_memory();
  // An error raised by the program; displays `message` unchanged.
  static IoError custom(IoErrorKind kind, std::string message);
  // "failed to write whole buffer": a write call that took no bytes.
  static IoError write_zero();

  IoErrorKind kind() const noexcept { return kind_; }
  int os_code() const noexcept { return code_; }
  // The text shown to people.
  const std::string& display() const noexcept { return display_; }
  // The programmer's form, for example Os { code: 2, message: "..." }.
  std::string debug() const;

 private:
  IoError(IoErrorKind kind, int code, std::string message, std::string display)
      : kind_(kind), code_(code), message_(std::move(message)), display_(std::move(display)) {}

  IoErrorKind kind_;
  int code_;
  std::string message_;  // without the " (os error N)" suffix
  std::string display_;
};

// The system's message for an OS error code, trailing white space removed,
// as UTF-8. Implemented once per OS.
std::string os_error_message(int code);

}  // namespace converter::platform
