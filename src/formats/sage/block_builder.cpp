#include "formats/sage/block_builder.hpp"

#include <cstring>
#include <memory>
#include <new>

namespace converter::formats::sage {

BlockBuilder::BlockBuilder(std::string_view text, std::size_t span, platform::TextArena* arena,
                           FileScan& out) noexcept
    : end_(text.data() + text.size()),
      span_(span),
      arena_(arena),
      out_(out),
      scratch_(scratch()),
      block_base_(text.data()) {
  scratch_.lines.clear();
  scratch_.groups.clear();
  scratch_.table.clear();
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
  out_.blocks.reserve(out_.blocks.size() + 1);
  out_.groups.reserve(out_.groups.size() + table.size());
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
  out_.blocks.push_back(std::move(block));
  out_.line_count += count;
  scratch_.lines.clear();
  scratch_.groups.clear();
  scratch_.table.clear();
}

}  // namespace converter::formats::sage
