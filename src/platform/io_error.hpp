// The I/O error value: an OS error code with the system's message, or an
// error raised by the program itself with a message of its own.
#pragma once

#include <memory>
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
  // The OS error for memory that cannot be had. Made before main(), so that
  // it costs no allocation when memory has run out.
  static IoError out_of_memory() noexcept;
  // An error raised by the program; displays `message` unchanged.
  static IoError custom(IoErrorKind kind, std::string message);
  // "failed to write whole buffer": a write call that took no bytes.
  static IoError write_zero();
  // An input file that is no longer a regular file when it is opened: a
  // link, a FIFO, a device or a folder took its place after the listing.
  static IoError not_a_regular_file();
  // A name to be written that is a link leading out of its folder.
  static IoError leads_outside();

  IoErrorKind kind() const noexcept { return kind_; }
  int os_code() const noexcept { return code_; }
  // The process or the system has no descriptor or handle left to open
  // one more file. Implemented once per OS.
  bool out_of_descriptors() const noexcept;
  // The text shown to people.
  const std::string& display() const noexcept { return texts_->display; }
  // The programmer's form, for example Os { code: 2, message: "..." }.
  std::string debug() const;

 private:
  struct Texts {
    std::string message;  // without the " (os error N)" suffix
    std::string display;
  };
  IoError(IoErrorKind kind, int code, std::string message, std::string display)
      : kind_(kind),
        code_(code),
        texts_(std::make_shared<const Texts>(Texts{std::move(message), std::move(display)})) {}

  IoErrorKind kind_;
  int code_;
  // Shared, never changed: copying an error allocates nothing.
  std::shared_ptr<const Texts> texts_;
};

// The OS's error code for memory that cannot be had. Implemented once per OS.
int out_of_memory_code() noexcept;

// The system's message for an OS error code, trailing white space removed,
// as UTF-8. Implemented once per OS.
std::string os_error_message(int code);

// `message` without the white space (spaces, tabs, CR, LF) that system
// messages end in.
std::string without_trailing_space(std::string message);

// A system message as one line, as a log record must be: a "{Title}" that
// stands on a line of its own before the text is dropped (a title says
// again what the text says), each line break with the white space around it
// becomes one space, and trailing white space goes.
std::string as_one_line(std::string message);

}  // namespace converter::platform
