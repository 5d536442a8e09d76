// Plain reference versions of the converter's kernels, written for clarity
// only, against which the fast versions are checked by tests and fuzzers.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/sage/entry_lines.hpp"
#include "formats/sage/file_scan.hpp"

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

// What scanning a text must find.
struct Scan {
  formats::sage::ScannedFile::Outcome outcome = formats::sage::ScannedFile::Outcome::Valid;
  std::string invalid_line;
  Groups groups;
  friend bool operator==(const Scan&, const Scan&) = default;
};

// The scan by the plain definitions: UTF-8 first, then the first line that
// fails, else every line under its key. The entry-line test is the
// converter's own (checked against the regular expression elsewhere), as
// the engine cannot take long lines.
inline Scan scan(std::string_view text) {
  using Outcome = formats::sage::ScannedFile::Outcome;
  if (!valid_utf8(text)) return {Outcome::NotUtf8, {}, {}};
  Scan result;
  for (const std::string& line : cut_lines(text)) {
    if (!formats::sage::is_entry_line(line)) return {Outcome::InvalidLine, line, {}};
    result.groups[key_fields(line)].push_back(line);
  }
  return result;
}

// What a scan found, in the same form; nullopt when it broke a rule of its
// own (a group twice within a block, a wrong line count).
inline std::optional<Scan> found(const formats::sage::ScannedFile& file) {
  Scan result{file.outcome, std::string(file.invalid_line), {}};
  std::size_t lines = 0;
  std::set<std::pair<std::uint32_t, std::array<std::string, 3>>> seen;  // in each block
  for (const auto& group : file.groups) {
    const std::array<std::string, 3> key{std::string(group.key.mandantennummer),
                                         std::string(group.key.monat), std::string(group.key.jahr)};
    if (group.block >= file.blocks.size() || !seen.emplace(group.block, key).second) {
      return std::nullopt;
    }
    const auto& block = file.blocks[group.block];
    auto& out = result.groups[key];
    for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
      out.emplace_back(block.line(block.lines[i]));
    }
    lines += group.count;
  }
  if (lines != file.line_count) return std::nullopt;
  return result;
}

}  // namespace converter::reference
