// The scan of a text by the plain definitions, and what a scan found in the
// same form, for the tests and fuzzers of the scanner.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/sage/entry_lines.hpp"
#include "formats/sage/file_scan.hpp"
#include "support/reference.hpp"

namespace converter::reference {

// What scanning a text must find.
struct Scan {
  formats::sage::FileScan::Outcome outcome = formats::sage::FileScan::Outcome::Valid;
  std::string invalid_line;
  Groups groups;
  friend bool operator==(const Scan&, const Scan&) = default;
};

// The scan by the plain definitions: UTF-8 first, then the first line that
// fails, else every line under its key. The entry-line test is the
// converter's own (checked against the regular expression elsewhere), as
// the engine cannot take long lines.
inline Scan scan(std::string_view text) {
  using Outcome = formats::sage::FileScan::Outcome;
  if (!valid_utf8(text)) return {Outcome::NotUtf8, {}, {}};
  Scan result;
  for (const std::string& line : cut_lines(text)) {
    if (!formats::sage::is_entry_line(line)) return {Outcome::InvalidLine, line, {}};
    result.groups[key_fields(line)].push_back(line);
  }
  return result;
}

// What a scan found, in the same form; nullopt when it broke a rule of its
// own (a block's lines not in exactly one run each, a wrong line count).
inline std::optional<Scan> found(const formats::sage::FileScan& file) {
  Scan result{file.outcome, std::string(file.invalid_line), {}};
  std::size_t lines = 0;
  std::vector<std::vector<bool>> taken(file.blocks.size());  // each block's lines
  for (std::size_t b = 0; b < file.blocks.size(); ++b) taken[b].resize(file.blocks[b].count);
  for (const auto& group : file.groups) {
    const std::array<std::string, 3> key{std::string(group.key.mandantennummer),
                                         std::string(group.key.monat), std::string(group.key.jahr)};
    if (group.block >= file.blocks.size()) return std::nullopt;
    const auto& block = file.blocks[group.block];
    auto& out = result.groups[key];
    const char* at = block.base + group.offset;
    for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
      if (i >= block.count || taken[group.block][i]) return std::nullopt;
      taken[group.block][i] = true;
      const std::string_view line = block.line(i, at);
      out.emplace_back(line);
      at = line.data() + formats::sage::line_step(block.lengths[i]);
    }
    lines += group.count;
  }
  if (lines != file.line_count) return std::nullopt;
  return result;
}

// Pieces that random texts are made of: entry lines that the quick path
// takes and ones it leaves to the full test, keys of every length, the
// faults a line can have, every length of UTF-8 character and ill-formed
// bytes, and every kind of line end.
inline const char* const PIECES[] = {
    "12345;3;2024;Miete B\xC3\xBCro",
    "12345;03;2024;Stra\xC3\x9F"
    "e",
    "7;12;1999;",
    "99999;1;2024;\xE2\x82\xAC 12,50",
    "1;1;2024;\xF0\x9F\x98\x80",
    "123456789012345678;1;2024;long client number",
    "x;y;z;1;05;2024;the pattern further on",
    ";1;1;2024;empty first field",
    "A\0B;1;2024;1;1;2024;a NUL in the key",
    "\xEF\xBB\xBF"
    "5;1;2024;byte order mark",
    "12345;3;24;short year",
    "12345;123;2024;long month",
    "1;1;2024",
    "no entry",
    "",
    "\xFF",
    "\xC0\x80",
    "\xED\xA0\x80",
    "\xC3",
    "\n",
    "\r\n",
    "\r",
    ";1;2024;the quick key's pattern, its first field empty",
};

// A random text of those pieces.
inline std::string random_text(std::mt19937& rng) {
  std::string text;
  const int pieces = int(rng() % 60);
  for (int i = 0; i < pieces; ++i) {
    // Mostly good lines, so that faults come late as often as early.
    const std::size_t pick = rng() % 3 != 0 ? rng() % 5 : rng() % std::size(PIECES);
    // Now and then a run of lines of one group, long enough to stay as it
    // lies in its block.
    const int repeat = rng() % 8 == 0 ? 1 + int(rng() % 40) : 1;
    for (int r = 0; r < repeat; ++r) {
      text += pick == 8 ? std::string("A\0B;1;2024;1;1;2024;a NUL in the key", 36) : PIECES[pick];
      if (rng() % 4 == 0) text += std::string(rng() % 90, 'x');  // shift the window borders
      if (rng() % 3 != 0 || r + 1 < repeat) text += rng() % 2 != 0 ? "\r\n" : "\n";
    }
  }
  return text;
}

}  // namespace converter::reference
