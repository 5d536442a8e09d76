// The scan of a text by the plain definitions, and what a scan found in the
// same form, for the tests and fuzzers of the scanner.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

}  // namespace converter::reference
