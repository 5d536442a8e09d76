// Entry lines: the test every line of an input file must pass, cutting a text
// into lines, and the check of a whole text (UTF-8 and every line).
#pragma once

#include <string_view>

namespace converter::formats::sage {

// The test every line of an input file must pass, as an unanchored search.
inline constexpr std::string_view ENTRY_LINE_PATTERN = "[0-9]+;[0-9]{1,2};[0-9]{4};.*";

// True when an unanchored search of ENTRY_LINE_PATTERN finds a match in
// `line`: somewhere a digit, ";", one or two digits, ";", four digits, ";".
bool is_entry_line(std::string_view line) noexcept;

// Cuts a text into lines: after every line feed, which is removed together
// with a carriage return right before it. A final line without a line feed
// counts when it is not empty; any other carriage return belongs to the line.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) noexcept : rest_(text) {}
  // The next line into `line`; false at the end of the text.
  bool next(std::string_view& line) noexcept;

 private:
  std::string_view rest_;
};

// The outcome of checking a whole text: valid UTF-8 and every line an entry
// line, or the first fault. Not being UTF-8 outranks a failing line.
struct TextCheck {
  enum class Outcome { Valid, NotUtf8, InvalidLine } outcome;
  std::string_view line;  // the first line that failed, for InvalidLine
};

// Checks UTF-8 and the entry-line test block by block (blocks of whole
// lines), so that each block is still in the cache for the second check. A
// line feed cannot be part of a multi-byte sequence, so the text is valid
// UTF-8 exactly when every block is.
TextCheck check_text(std::string_view text) noexcept;

}  // namespace converter::formats::sage
