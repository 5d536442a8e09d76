#include "formats/sage/entry_lines.hpp"

#include <cstring>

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

}  // namespace converter::formats::sage
