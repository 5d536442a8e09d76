// The lines of a text as its scan takes them, cut into blocks of whole
// lines; as a block closes, its lines go into the scan's result in runs of
// one group's lines: as they lie when they came in long runs, otherwise
// ordered by group (a counting sort), and, where the text may be changed,
// the block's text itself put in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "formats/sage/block_groups.hpp"
#include "formats/sage/file_scan.hpp"
#include "formats/sage/group_key.hpp"
#include "formats/sage/line_key.hpp"
#include "formats/sage/line_list.hpp"
#include "platform/pages.hpp"

namespace converter::formats::sage {

// A line of the block being scanned: where it starts, and its length word
// (see LineBlock).
struct LineRef {
  std::uint32_t offset;
  std::uint32_t length;
};

class BlockBuilder {
 public:
  // The lines of `text` go into `out`, in blocks of at most `span` bytes;
  // each block's lines in a room of `arena`, or on the heap without one.
  // With `writable` (the text's first byte, as one that may be changed),
  // the lines of a block whose groups' lines are mixed are moved within the
  // block's text so that each group's lie one after another, without their
  // line ends: the lines that the writer copies group by group are then read
  // in one stream, not picked from all over the text. The text's bytes may
  // then no longer be the file's.
  // Throws std::bad_alloc.
  BlockBuilder(std::string_view text, char* writable, std::size_t span, platform::TextArena* arena,
               FileScan& out);

  // Takes the line [s, e) of the text, whose key and prefix are given; the
  // lines come in text order. Throws std::bad_alloc.
  [[gnu::always_inline]] void add(const char* s, const char* e, const Prefix& prefix,
                                  const GroupKeyView& key) {
    if (static_cast<std::size_t>(s - block_base_) >= span_) {
      close_block();
      block_base_ = s;
    }
    scratch_.groups.push_back(scratch_.table.of(prefix, key));
    const auto length = static_cast<std::size_t>(e - s);
    scratch_.line_bytes += length;
    scratch_.lines.push_back(
        LineRef{static_cast<std::uint32_t>(s - block_base_),
                length <= LINE_SIZE ? static_cast<std::uint32_t>(length) : LONG_LINE});
  }

  // The last block into the result. Throws std::bad_alloc.
  void finish() { close_block(); }

 private:
  // What a block holds until it closes; kept from scan to scan, one for
  // each scan in progress, so that its memory is touched once.
  struct Scratch {
    std::vector<LineRef> lines;
    std::vector<std::uint32_t> groups;   // each line's group in the block
    std::vector<std::uint32_t> next;     // where each group's next line goes
    std::vector<std::size_t> next_byte;  // and, when ordered, its text
    BlockGroupTable table;
    std::size_t line_bytes = 0;  // the lines' lengths added up
    // Where a block's lines are put in order before they go back.
    platform::MappedPages ordered;
  };
  // Gives a scratch back to the scratches not in use.
  struct GiveBack {
    void operator()(Scratch* scratch) const noexcept;
  };
  using ScratchLease = std::unique_ptr<Scratch, GiveBack>;
  struct ScratchPool;
  static ScratchPool& pool() noexcept;
  // One not in use, or a new one. Throws std::bad_alloc.
  static ScratchLease take_scratch();

  void close_block();
  // The block's lines as they lie, each of its `runs` runs of one group's
  // lines a group of the result. Throws std::bad_alloc.
  void take_runs(LineBlock& block, std::uint32_t number, std::size_t runs);
  // The block's lines grouped by group, each group's lines after the
  // other's, with their offsets, or `ordered` (see order_text). Throws
  // std::bad_alloc.
  void group_lines(LineBlock& block, std::uint32_t number, bool ordered);
  // Whether the block's text can be ordered: its lines are not too long
  // for that and the buffer can be had.
  bool can_order() noexcept;
  // Moves the lines of the block, group after group, to the start of its
  // text, one after another, and the keys of its `groups` with their first
  // lines; each line's length into `block`, in that order. Throws
  // std::bad_alloc, before any byte has moved.
  void order_text(LineBlock& block, std::span<BlockGroup> groups);

  const char* const end_;
  const std::size_t span_;
  platform::TextArena* const arena_;
  char* const writable_;  // the text's first byte when it may be reordered
  const char* const text_;
  FileScan& out_;
  ScratchLease lease_;
  Scratch& scratch_;
  const char* block_base_;
};

}  // namespace converter::formats::sage
