// Entry lines: the test every line of an input file must pass, cutting a text
// into lines, and the check of a whole text (UTF-8 and every line).
#pragma once

#include <cstddef>
#include <string_view>

#include "text/utf8.hpp"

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
// Stopped: the caller's line handler asked to stop.
struct TextCheck {
  enum class Outcome { Valid, NotUtf8, InvalidLine, Stopped } outcome;
  std::string_view line;  // the first line that failed, for InvalidLine
};

// Checks UTF-8 and the entry-line test block by block (blocks of whole
// lines), so that each block is still in the cache for the second check, and
// hands every line that passed, in order, to `on_line(line)`, which returns
// false to stop. After the first failing line no more lines are handed on,
// but the rest of the text is still checked for UTF-8. A line feed cannot be
// part of a multi-byte sequence, so the text is valid UTF-8 exactly when
// every block is.
template <class OnLine>
TextCheck scan_text(std::string_view text, OnLine&& on_line) {
  // Blocks of whole lines, small enough to stay in the cache between the
  // two checks.
  constexpr std::size_t BLOCK = std::size_t{64} << 10;
  std::string_view invalid;
  bool found_invalid = false;
  while (!text.empty()) {
    std::size_t end = text.size();
    if (end > BLOCK) {
      std::size_t feed = text.rfind('\n', BLOCK - 1);
      if (feed == std::string_view::npos) feed = text.find('\n', BLOCK);  // a long line
      if (feed != std::string_view::npos) end = feed + 1;
    }
    const std::string_view block = text.substr(0, end);
    if (!text::is_valid_utf8(block)) return {TextCheck::Outcome::NotUtf8, {}};
    if (!found_invalid) {
      LineCursor cursor(block);
      std::string_view line;
      while (cursor.next(line)) {
        if (!is_entry_line(line)) {
          invalid = line;
          found_invalid = true;
          break;
        }
        if (!on_line(line)) return {TextCheck::Outcome::Stopped, {}};
      }
    }
    text.remove_prefix(end);
  }
  if (found_invalid) return {TextCheck::Outcome::InvalidLine, invalid};
  return {TextCheck::Outcome::Valid, {}};
}

// scan_text without a line handler.
TextCheck check_text(std::string_view text) noexcept;

}  // namespace converter::formats::sage
