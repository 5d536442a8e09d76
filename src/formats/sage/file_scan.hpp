// One pass over the text of an input file: that it is UTF-8, that every line
// is an entry line, and every line's group, with the lines grouped within
// the file, ready to be added to the GroupMap. Runs on any thread; touches
// nothing but the text and what it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "formats/sage/group_key.hpp"
#include "formats/sage/line_list.hpp"

namespace converter::formats::sage {

// A run of one group's lines within a block: lines [first, first + count)
// of block number `block`, in the order they were read; in a block without
// offsets the first starts `offset` bytes into the block's text. A group
// has one run in an ordered block or one with offsets, and may have several
// in a block whose lines stayed as they lie. The key's fields are views into
// the text.
struct BlockGroup {
  GroupKeyView key;
  KeyWords words;  // key.words(), as the scan found them
  std::uint32_t block;
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t offset;
};

struct FileScan {
  // Not being UTF-8 outranks a failing line; OutOfMemory: the scan could not
  // get memory for the file's lines.
  enum class Outcome { Valid, NotUtf8, InvalidLine, OutOfMemory };

  Outcome outcome = Outcome::Valid;
  std::string_view invalid_line;  // the first line that failed, for InvalidLine
  // For a valid text: its lines block by block, and the runs of each
  // block, block after block, in the order they first appear in it.
  std::vector<LineBlock> blocks;
  std::vector<BlockGroup> groups;
  std::size_t line_count = 0;
};

// Scans `text`, which must stay in place as long as the result is used. A
// file is cut into blocks of whole lines of at most `span` bytes (only tests
// ask for less than LineBlock::BLOCK_SPAN). A line ends at a line feed, one
// CR before it dropped; a last line without one counts too. Every line is
// tested as is_entry_line() tests it.
FileScan scan_file(std::string_view text, std::size_t span = LineBlock::BLOCK_SPAN) noexcept;
// The same, with the lines' places kept in rooms of `arena` (the text's own
// arena, where fresh memory comes cheapest): rooms that GroupMap::add
// commits with the file, and that go back with a scan that is not added.
FileScan scan_file(std::string_view text, platform::TextArena& arena,
                   std::size_t span = LineBlock::BLOCK_SPAN) noexcept;

// The blocks a text is cut into when it is reordered: small enough that a
// block's text is mostly still in the cache when the block closes, large
// enough that a group's lines in a block make long runs. Against 4 MiB, one
// file of 1 GiB took 0.87x the time fresh and 0.90x as a rerun
// (bench/run-bench.sh 1024:1:40:mixed, 7 pairs).
inline constexpr std::size_t REORDER_SPAN = std::size_t{16} << 20;

// The same, and the text of each block whose groups' lines are mixed
// reordered as it closes: the lines of each of its groups moved to lie one
// after another, group after group, without their line ends, so that the
// writer, which copies the lines group by group, reads them as one stream.
// Afterwards the text may no longer hold the file's bytes, only the lines
// the result points to (and, for a text that failed, the failing line).
FileScan scan_and_reorder(std::span<char> text, platform::TextArena& arena,
                          std::size_t span = REORDER_SPAN) noexcept;

}  // namespace converter::formats::sage
