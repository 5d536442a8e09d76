#include "formats/sage/entry_lines.hpp"

#include <cstring>

#include "text/utf8.hpp"

namespace converter::formats::sage {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool is_entry_line(std::string_view line) noexcept {
  const char* const b = line.data();
  const std::size_t n = line.size();
  // The shortest stretch that matches is "d;d;dddd;" (nine characters); its
  // first ";" stands at index 1 or later, and 7 more characters follow it.
  if (n < 9) return false;
  std::size_t i = 1;
  while (i + 7 < n) {
    const void* hit = std::memchr(b + i, ';', n - 7 - i);
    if (hit == nullptr) return false;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - b);
    if (is_digit(b[i - 1])) {
      // One or two digits, then ";".
      std::size_t j = i + 1;
      if (is_digit(b[j])) {
        ++j;
        if (is_digit(b[j])) ++j;
        // j < n holds: at most two digits, and i + 7 < n.
        if (b[j] == ';' && j + 5 < n && is_digit(b[j + 1]) && is_digit(b[j + 2]) &&
            is_digit(b[j + 3]) && is_digit(b[j + 4]) && b[j + 5] == ';') {
          return true;
        }
      }
    }
    ++i;
  }
  return false;
}

bool LineCursor::next(std::string_view& line) noexcept {
  if (rest_.empty()) return false;
  const void* hit = std::memchr(rest_.data(), '\n', rest_.size());
  if (hit == nullptr) {
    line = rest_;
    rest_ = {};
    return true;
  }
  const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(hit) - rest_.data());
  line = rest_.substr(0, length);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest_.remove_prefix(length + 1);
  return true;
}

TextCheck check_text(std::string_view text) noexcept {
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
      }
    }
    text.remove_prefix(end);
  }
  if (found_invalid) return {TextCheck::Outcome::InvalidLine, invalid};
  return {TextCheck::Outcome::Valid, {}};
}

}  // namespace converter::formats::sage
