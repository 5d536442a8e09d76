#include "formats/sage/block_builder.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "text/copy_bytes.hpp"

namespace converter::formats::sage {

namespace {

// A block's lines are put in order in a buffer of each thread's: no larger
// than this, so a block whose lines take more (one very long line) stays as
// it is.
constexpr std::size_t ORDERED_MAX = 2 * REORDER_SPAN;

// How many lines ahead of the copy their text is fetched into the cache.
constexpr std::size_t PREFETCH_AHEAD = 8;

// Room for `more` elements beyond those `v` holds, growing it by half at
// least, so that a text of many blocks is not copied block after block.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t more) {
  const std::size_t needed = v.size() + more;
  if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() + v.capacity() / 2));
}

void shift(std::string_view& field, std::ptrdiff_t by) noexcept {
  if (field.data() != nullptr) field = {field.data() + by, field.size()};
}

}  // namespace

BlockBuilder::BlockBuilder(std::string_view text, char* writable, std::size_t span,
                           platform::TextArena* arena, FileScan& out) noexcept
    : end_(text.data() + text.size()),
      span_(span),
      arena_(arena),
      writable_(writable),
      text_(text.data()),
      out_(out),
      scratch_(scratch()),
      block_base_(text.data()) {
  scratch_.lines.clear();
  scratch_.groups.clear();
  scratch_.table.clear();
  scratch_.line_bytes = 0;
}

BlockBuilder::Scratch& BlockBuilder::scratch() noexcept {
  thread_local Scratch s;
  return s;
}

void BlockBuilder::close_block() {
  const std::size_t count = scratch_.lines.size();
  if (count == 0) return;
  const BlockGroupTable& table = scratch_.table;
  LineBlock block;
  block.base = block_base_;
  block.end = end_;
  block.count = count;
  if (arena_ != nullptr) {
    // The arena's rooms hold bytes: room enough to align the lines.
    std::size_t bytes = count * sizeof(LineRef) + alignof(LineRef) - 1;
    block.room = arena_->reserve(bytes);
    if (!block.room) throw std::bad_alloc();
    block.room->resize(bytes);
    void* at = block.room->data();
    std::align(alignof(LineRef), count * sizeof(LineRef), at, bytes);
    block.lines = static_cast<LineRef*>(at);
    std::uninitialized_default_construct_n(block.lines, count);
  } else {
    block.heap = std::make_unique_for_overwrite<LineRef[]>(count);
    block.lines = block.heap.get();
  }
  const auto number = static_cast<std::uint32_t>(out_.blocks.size());
  reserve_more(out_.blocks, 1);
  reserve_more(out_.groups, table.size());
  const std::size_t groups = out_.groups.size();
  for (std::size_t g = 0; g < table.size(); ++g) {
    out_.groups.push_back(BlockGroup{table.key(g), table.words(g), number, 0, 0});
  }
  BlockGroup* group = out_.groups.data() + groups;
  if (table.size() == 1) {
    group->count = static_cast<std::uint32_t>(count);
    std::memcpy(block.lines, scratch_.lines.data(), count * sizeof(LineRef));
  } else {
    for (const std::uint32_t g : scratch_.groups) ++group[g].count;
    auto& next = scratch_.next;
    next.resize(table.size());
    std::uint32_t first = 0;
    for (std::size_t g = 0; g < table.size(); ++g) {
      group[g].first = next[g] = first;
      first += group[g].count;
    }
    for (std::size_t i = 0; i < count; ++i) {
      block.lines[next[scratch_.groups[i]]++] = scratch_.lines[i];
    }
  }
  if (writable_ != nullptr) reorder_text(block, {group, table.size()});
  out_.blocks.push_back(std::move(block));
  out_.line_count += count;
  scratch_.lines.clear();
  scratch_.groups.clear();
  scratch_.table.clear();
  scratch_.line_bytes = 0;
}

void BlockBuilder::reorder_text(LineBlock& block, std::span<BlockGroup> groups) noexcept {
  const std::size_t bytes = scratch_.line_bytes;
  if (bytes > ORDERED_MAX) return;
  if (scratch_.ordered.size() < bytes) {
    // Blocks of small files need far less than a large page, which would
    // be cleared whole.
    const std::size_t size = std::max(bytes, std::min(2 * scratch_.ordered.size(), ORDERED_MAX));
    scratch_.ordered = platform::MappedPages(
        size, size < platform::LARGE_PAGE ? platform::Pages::Small : platform::Pages::Large);
    if (scratch_.ordered.size() < bytes) return;
  }
  // The block's text was just scanned, so much of it is still in the
  // cache; the lines ahead are fetched while one is copied.
  char* const base = writable_ + (block.base - text_);
  char* const ordered = scratch_.ordered.data();
  std::size_t at = 0;
  std::size_t group = 0;
  for (std::size_t i = 0; i < block.count; ++i) {
    if (i + PREFETCH_AHEAD < block.count) {
      const LineRef& ahead = block.lines[i + PREFETCH_AHEAD];
      __builtin_prefetch(base + ahead.offset);
      __builtin_prefetch(base + ahead.offset + ahead.length - 1);
    }
    LineRef& line = block.lines[i];
    if (group < groups.size() && groups[group].first == i) {
      // The group's key lies in its first line.
      const auto by = static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(line.offset);
      shift(groups[group].key.mandantennummer, by);
      shift(groups[group].key.monat, by);
      shift(groups[group].key.jahr, by);
      ++group;
    }
    text::copy_bytes(ordered + at, base + line.offset, line.length);
    line.offset = static_cast<std::uint32_t>(at);
    at += line.length;
  }
  std::memcpy(base, ordered, bytes);
}

}  // namespace converter::formats::sage
