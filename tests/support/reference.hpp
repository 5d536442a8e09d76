// Plain reference versions of the converter's kernels, written for clarity
// only, against which the fast versions are checked by tests and fuzzers.
#pragma once

#include <array>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "formats/sage/entry_lines.hpp"

namespace converter::reference {

// UTF-8 by code point value ranges, one sequence at a time.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80           ? 1
                            : (b >> 5) == 0x6  ? 2
                            : (b >> 4) == 0xE  ? 3
                            : (b >> 3) == 0x1E ? 4
                                               : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < MIN[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Lines of a text, one character at a time.
inline std::vector<std::string> cut_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  bool pending = false;
  for (const char c : text) {
    if (c == '\n') {
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(current);
      current.clear();
      pending = false;
    } else {
      current += c;
      pending = true;
    }
  }
  if (pending) lines.push_back(current);
  return lines;
}

// The entry-line pattern through a regular-expression engine, unanchored.
// Only for short lines: the engine recurses once per character.
inline bool is_entry_line(const std::string& line) {
  static const std::regex pattern{std::string(formats::sage::ENTRY_LINE_PATTERN)};
  return std::regex_search(line, pattern);
}

// The first three ";"-separated pieces of a line; missing pieces are empty.
inline std::array<std::string, 3> key_fields(std::string_view line) {
  std::array<std::string, 3> fields;
  std::size_t field = 0;
  for (const char c : line) {
    if (c == ';') {
      if (++field == 3) break;
    } else {
      fields[field] += c;
    }
  }
  return fields;
}

// The lines of every group, by the key's three fields.
using Groups = std::map<std::array<std::string, 3>, std::vector<std::string>>;

}  // namespace converter::reference
