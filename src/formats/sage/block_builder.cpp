#include "formats/sage/block_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

namespace converter::formats::sage {

namespace {

// A block's lines are put in order in a buffer of each thread's: no larger
// than this, so a block whose lines take more (one very long line) stays as
// it is.
constexpr std::size_t ORDERED_MAX = 2 * REORDER_SPAN;

// Where a block's text may not be ordered, its lines stay where they are
// when they come in runs of their group this long on average: a run's
// record (24 bytes) then costs less than an offset a line (4 bytes).
constexpr std::size_t RUN_LINES = 16;

// A processor follows a few dozen streams of writes by itself, not
// hundreds: blocks of more groups than this have the places their lines go
// to fetched ahead as they are ordered. Scanning and reordering 64 MiB of
// lines of 480 groups takes 0.81x the time with it than without, of
// 120,000 groups 0.99x (bench/pair-kernels.sh, BM_ScanAndReorder, medians
// of 7 pairs).
constexpr std::size_t FETCH_AHEAD_GROUPS = 32;

// Reservation for `more` elements beyond those `v` holds, growing it by half at
// least, so that a text of many blocks is not copied block after block.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t more) {
  const std::size_t needed = v.size() + more;
  if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() + v.capacity() / 2));
}

// Asks for the cache line `bytes` past `p` to be fetched for writing. Only
// a hint, which touches no memory, so the place may lie past the end of
// what `p` points into.
void prefetch_for_write(const void* p, std::size_t bytes) noexcept {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + bytes), 1);
}

void shift(std::string_view& field, std::ptrdiff_t by) noexcept {
  if (field.data() != nullptr) field = {field.data() + by, field.size()};
}

}  // namespace

BlockBuilder::BlockBuilder(std::string_view text, char* writable, std::size_t span,
                           platform::TextArena* arena, FileScan& out)
    : end_(text.data() + text.size()),
      span_(span),
      arena_(arena),
      writable_(writable),
      text_(text.data()),
      out_(out),
      lease_(take_scratch()),
      scratch_(*lease_),
      block_base_(text.data()) {
  scratch_.lines.clear();
  scratch_.groups.clear();
  scratch_.table.clear();
  scratch_.line_bytes = 0;
}

// The scratches not in use. Not one per thread (thread_local): where
// threads are MinGW-w64's, the objects of a thread that ends were seen
// destroyed in memory already given back, and a worker's scratch holds
// megabytes.
struct BlockBuilder::ScratchPool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Scratch>> idle;  // with room for every scratch made
  std::size_t made = 0;
};

BlockBuilder::ScratchPool& BlockBuilder::pool() noexcept {
  // Never destroyed, so that no thread that ends after the program can
  // find it gone.
  static ScratchPool* const scratches = new ScratchPool;
  return *scratches;
}

BlockBuilder::ScratchLease BlockBuilder::take_scratch() {
  ScratchPool& scratches = pool();
  const std::lock_guard lock(scratches.mutex);
  if (!scratches.idle.empty()) {
    ScratchLease lease(scratches.idle.back().release());
    scratches.idle.pop_back();
    return lease;
  }
  // Reservation for it among the idle ones first, so that giving it back cannot fail.
  scratches.idle.reserve(scratches.made + 1);
  ScratchLease lease(new Scratch);
  ++scratches.made;
  return lease;
}

void BlockBuilder::GiveBack::operator()(Scratch* scratch) const noexcept {
  ScratchPool& scratches = pool();
  const std::lock_guard lock(scratches.mutex);
  scratches.idle.emplace_back(scratch);
}

void BlockBuilder::close_block() {
  const std::size_t count = scratch_.lines.size();
  if (count == 0) return;
  const BlockGroupTable& table = scratch_.table;
  const std::span<const std::uint32_t> line_groups(scratch_.groups);
  std::size_t runs = 1;
  if (table.size() > 1) {
    for (std::size_t i = 1; i < count; ++i) runs += line_groups[i] != line_groups[i - 1];
  }
  // Lines all of one group stay as they are (no line is too long for a
  // length word when all of them together are not); others are ordered
  // where the text may be changed. Against an offset a line, ordering made
  // one file of 1 GiB of mixed lines take 0.86x the time fresh and 0.96x as
  // a rerun (bench/run-bench.sh 1024:1:40:mixed, 7 pairs); lines that came
  // in long runs are ordered too: keeping those runs as they lay made 1 GiB
  // in 4,096 files take 1.07x the time fresh and 1.04x as a rerun
  // (bench/run-bench.sh 1024, 7 pairs). Lines that cannot be ordered stay
  // as they are where their runs are long, and keep an offset each where
  // they are not.
  const bool short_lines = scratch_.line_bytes <= LINE_SIZE;
  const bool ordered = !(short_lines && runs == 1) && writable_ != nullptr && can_order();
  const bool in_place = !ordered && short_lines && (runs == 1 || runs * RUN_LINES <= count);
  // A block without offsets keeps its lines' lengths only.
  const std::size_t words = in_place || ordered ? count : 2 * count;
  LineBlock block;
  block.base = block_base_;
  block.end = end_;
  block.count = count;
  if (arena_ != nullptr) {
    // The arena's rooms hold bytes: room enough to align the lines.
    std::size_t bytes = words * sizeof(std::uint32_t) + alignof(std::uint32_t) - 1;
    block.room = arena_->reserve(bytes);
    if (!block.room) throw std::bad_alloc();
    block.room->ready(0, bytes);
    block.room->resize(bytes);
    void* at = block.room->data();
    std::align(alignof(std::uint32_t), words * sizeof(std::uint32_t), at, bytes);
    block.lengths = static_cast<std::uint32_t*>(at);
    std::uninitialized_default_construct_n(block.lengths, words);
  } else {
    block.heap = std::make_unique_for_overwrite<std::uint32_t[]>(words);
    block.lengths = block.heap.get();
  }
  if (!in_place && !ordered) block.offsets = block.lengths + count;
  const auto number = static_cast<std::uint32_t>(out_.blocks.size());
  reserve_more(out_.blocks, 1);
  if (in_place) {
    take_runs(block, number, runs);
  } else {
    group_lines(block, number, ordered);
  }
  out_.blocks.push_back(std::move(block));
  out_.line_count += count;
  scratch_.lines.clear();
  scratch_.groups.clear();
  scratch_.table.clear();
  scratch_.line_bytes = 0;
}

void BlockBuilder::take_runs(LineBlock& block, std::uint32_t number, std::size_t runs) {
  reserve_more(out_.groups, runs);
  const BlockGroupTable& table = scratch_.table;
  const std::span<const LineRef> lines(scratch_.lines);
  const std::span<const std::uint32_t> line_groups(scratch_.groups);
  const std::size_t count = lines.size();
  for (std::size_t first = 0; first < count;) {
    const std::uint32_t g = line_groups[first];
    std::size_t i = first;
    // Every line of the text is taken, so the next one starts right after
    // this one's line end.
    for (; i + 1 < count && line_groups[i + 1] == g; ++i) {
      const std::uint32_t end = lines[i + 1].offset - lines[i].offset - lines[i].length;
      block.lengths[i] = lines[i].length | end << LINE_END_SHIFT;
    }
    block.lengths[i] = lines[i].length;
    out_.groups.push_back(
        BlockGroup{table.key(g), table.words(g), number, static_cast<std::uint32_t>(first),
                   static_cast<std::uint32_t>(i + 1 - first), lines[first].offset});
    first = i + 1;
  }
}

void BlockBuilder::group_lines(LineBlock& block, std::uint32_t number, bool ordered) {
  const BlockGroupTable& table = scratch_.table;
  const std::size_t count = scratch_.lines.size();
  reserve_more(out_.groups, table.size());
  const std::size_t groups = out_.groups.size();
  for (std::size_t g = 0; g < table.size(); ++g) {
    out_.groups.push_back(BlockGroup{table.key(g), table.words(g), number, 0, 0, 0});
  }
  BlockGroup* group = out_.groups.data() + groups;
  for (const std::uint32_t g : scratch_.groups) ++group[g].count;
  // Where each group's lines begin: the groups one after another, in the
  // order they first appear.
  auto& next = scratch_.next;
  next.resize(table.size());
  std::uint32_t first = 0;
  for (std::size_t g = 0; g < table.size(); ++g) {
    group[g].first = next[g] = first;
    first += group[g].count;
  }
  if (ordered) {
    order_text(block, {group, table.size()});
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t at = next[scratch_.groups[i]]++;
      block.offsets[at] = scratch_.lines[i].offset;
      block.lengths[at] = scratch_.lines[i].length;
    }
  }
}

bool BlockBuilder::can_order() noexcept {
  const std::size_t bytes = scratch_.line_bytes;
  if (bytes > ORDERED_MAX) return false;
  if (scratch_.ordered.size() < bytes) {
    // Blocks of small files need far less than a large page, which would
    // be cleared whole.
    const std::size_t size = std::max(bytes, std::min(2 * scratch_.ordered.size(), ORDERED_MAX));
    scratch_.ordered = platform::MappedPages(size, platform::Touch::Whole);
  }
  return scratch_.ordered.size() >= bytes;
}

void BlockBuilder::order_text(LineBlock& block, std::span<BlockGroup> groups) {
  const std::size_t count = block.count;
  const std::span<const LineRef> lines(scratch_.lines);
  char* const base = writable_ + (block.base - text_);
  char* const ordered = scratch_.ordered.data();
  // Where each group's text begins, its lines being where close_block()
  // put them.
  auto& next = scratch_.next;
  auto& next_byte = scratch_.next_byte;
  next_byte.assign(groups.size(), 0);
  if (groups.size() > 1) {
    for (std::size_t i = 0; i < count; ++i) next_byte[scratch_.groups[i]] += lines[i].length;
  }
  std::size_t offset = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    groups[g].offset = static_cast<std::uint32_t>(offset);
    offset += std::exchange(next_byte[g], offset);
  }
  // The block's text, just scanned, is read in order, line after line, and
  // each line is put after the last of its group's.
  const auto put_lines = [&](auto fetch_ahead) {
    for (std::size_t i = 0; i < count; ++i) {
      const LineRef line = lines[i];
      const std::uint32_t g = scratch_.groups[i];
      std::size_t& at = next_byte[g];
      std::uint32_t& n = next[g];
      if (n == groups[g].first) {
        // The group's key lies in its first line.
        const auto by = static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(line.offset);
        shift(groups[g].key.mandantennummer, by);
        shift(groups[g].key.monat, by);
        shift(groups[g].key.jahr, by);
      }
      std::memcpy(ordered + at, base + line.offset, line.length);
      block.lengths[n++] = line.length;
      at += line.length;
      if constexpr (fetch_ahead) {
        prefetch_for_write(ordered + at, 64);
        prefetch_for_write(ordered + at, 128);
        prefetch_for_write(block.lengths + n, 16 * sizeof(std::uint32_t));
      }
    }
  };
  // With many groups, each group's next two cache lines of text and its
  // next lengths are fetched while the lines of the other groups are put,
  // so that its next line does not wait for them.
  if (groups.size() > FETCH_AHEAD_GROUPS) {
    put_lines(std::true_type{});
  } else {
    put_lines(std::false_type{});
  }
  std::memcpy(base, ordered, scratch_.line_bytes);
}

}  // namespace converter::formats::sage
