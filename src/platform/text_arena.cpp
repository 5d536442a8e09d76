/*
 * Hands out stretches of large mapped blocks to reservations and takes back what they don't use. A
 * request goes to a noted gap, then to the end of a shared block, then to a newly mapped block,
 * while a large one goes straight to a block of its own. Committing gives back only the tail
 * beyond the text, and dropping a reservation gives back the whole room. One mutex guards the
 * block list, the `used` marks and the gaps; making pages present and copying text happen outside
 * it.
 */
#include "platform/text_arena.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/pages.hpp"

namespace converter::platform {
namespace {

std::size_t round_up(std::size_t size) noexcept {
  // Wraps to a small value when `size` is within LARGE_PAGE of the largest size_t; `place` detects
  // that by comparing the result with the capacity.
  return (size + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
}

}  // namespace

TextArena::~TextArena() {
  // A Block does not unmap its own pages, so wherever one is dropped its pages must be unmapped
  // explicitly.
  for (const auto& b : blocks_) unmap_pages(b->data, b->size);
}

std::size_t TextArena::mapped_bytes() const noexcept {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& b : blocks_) n += b->size;
  return n;
}

TextArena::Reservation& TextArena::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The room held so far goes back first, since its fields are overwritten next. Afterwards
    // `other` has a null arena, so its destructor gives nothing back.
    give_back();
    arena_ = std::exchange(other.arena_, nullptr);
    block_ = other.block_;
    data_ = other.data_;
    capacity_ = other.capacity_;
    size_ = other.size_;
  }
  return *this;
}

char* TextArena::place(std::size_t capacity, Block*& block) noexcept {
  if (capacity == 0) capacity = 1;
  // A quarter of 64 MiB is 16 MiB: a room of exactly that still shares a block, one byte more gets
  // its own.
  const bool own = capacity > SHARED_BLOCK / 4;
  if (!own) {
    // Space given back first, so that the arena grows with committed text only.
    if (char* data = take_gap(capacity, block)) return data;
    if (shared_ == nullptr || shared_->size - shared_->used < capacity) {
      // An older block whose last rooms went back may hold it at its end.
      for (const auto& b : blocks_) {
        if (!b->own && b->size - b->used >= capacity) {
          shared_ = b.get();
          break;
        }
      }
    }
    if (shared_ != nullptr && shared_->size - shared_->used >= capacity) {
      block = shared_;
      char* data = shared_->data + shared_->used;
      shared_->used += capacity;
      return data;
    }
  }
  const PageChoice choice = choose_pages(own ? capacity : SHARED_BLOCK, Touch::Whole);
  // While sampling, a 3 MiB room gets a block of SAMPLING_BLOCK, 8 MiB, but a 12 MiB room needs a
  // larger one, its size rounded up.
  const std::size_t block_size =
      own ? round_up(capacity)
          : (choice.sampling ? std::max(SAMPLING_BLOCK, round_up(capacity)) : SHARED_BLOCK);
  if (block_size < capacity) return nullptr;  // the size overflowed
  try {
    // Everything that can throw comes before the mapping: with the slot reserved, the push_back
    // below cannot fail and leave mapped pages without an owner.
    blocks_.reserve(blocks_.size() + 1);
    auto fresh = std::make_unique<Block>();
    fresh->size = block_size;
    fresh->used = capacity;
    fresh->own = own;
    // Always on LARGE_PAGE boundaries, so that a large text's block can
    // change its kind region by region.
    fresh->data = static_cast<char*>(map_pages(block_size));
    if (fresh->data == nullptr && !own && round_up(capacity) < block_size) {
      // Short of address space: a shared block just large enough.
      fresh->size = round_up(capacity);
      fresh->data = static_cast<char*>(map_pages(fresh->size));
    }
    if (fresh->data == nullptr) return nullptr;
    if (choice.pages != Pages::Large) advise_pages(fresh->data, fresh->size, choice.pages);
    fresh->pages = choice.pages;
    block = fresh.get();
    blocks_.push_back(std::move(fresh));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!own) shared_ = block;
  return block->data;
}

char* TextArena::take_gap(std::size_t capacity, Block*& block) noexcept {
  // Spares the scan of all gaps when none can be large enough.
  if (gaps_ == 0 || largest_gap_ < capacity) return nullptr;
  std::size_t largest = 0;
  for (const auto& b : blocks_) {
    for (auto gap = b->gaps.begin(); gap != b->gaps.end(); ++gap) {
      if (gap->size < capacity) {
        largest = std::max(largest, gap->size);
        continue;
      }
      char* data = b->data + gap->offset;
      if (gap->size == capacity) {
        b->gaps.erase(gap);
        --gaps_;
      } else {
        // Cut from the low end, so the remainder keeps its place in the address order and still
        // touches no other gap.
        gap->offset += capacity;
        gap->size -= capacity;
      }
      block = b.get();
      return data;
    }
  }
  // Reached only after every gap was seen and found too small, so the value is exact. A successful
  // search leaves the old one, which still is an upper bound.
  largest_gap_ = largest;
  return nullptr;
}

void TextArena::release(Block* block, char* data, std::size_t capacity, std::size_t keep) noexcept {
  const std::lock_guard lock(mutex_);
  if (block->own) {
    if (keep > 0) return;  // a committed text keeps its block
    unmap_pages(block->data, block->size);
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->get() == block) {
        blocks_.erase(it);
        break;
      }
    }
    return;
  }
  // A room at offset 100 with capacity 50 and 30 bytes kept gives back [130, 150).
  const std::size_t begin = static_cast<std::size_t>(data - block->data) + keep;
  const std::size_t end = static_cast<std::size_t>(data - block->data) + capacity;
  if (begin >= end) return;
  std::vector<Gap>& gaps = block->gaps;
  if (end == block->used) {
    // The end of the used space moves down, over a gap just below it too.
    block->used = begin;
    // One step down is enough: gaps never touch each other, so below this one lies a room or text,
    // or the block's start.
    if (!gaps.empty() && gaps.back().offset + gaps.back().size == begin) {
      block->used = gaps.back().offset;
      gaps.pop_back();
      --gaps_;
    }
    return;
  }
  // A gap, joined with the gaps it touches.
  const auto after =
      std::lower_bound(gaps.begin(), gaps.end(), begin,
                       [](const Gap& gap, std::size_t at) { return gap.offset < at; });
  const bool joins_before =
      after != gaps.begin() && std::prev(after)->offset + std::prev(after)->size == begin;
  const bool joins_after = after != gaps.end() && after->offset == end;
  std::size_t joined = end - begin;
  if (joins_before && joins_after) {
    // With gaps [100, 130) and [150, 160), giving back [130, 150) leaves one gap of 30 + 20 + 10 =
    // 60 bytes.
    joined = std::prev(after)->size += end - begin + after->size;
    gaps.erase(after);
    --gaps_;
  } else if (joins_before) {
    joined = std::prev(after)->size += end - begin;
  } else if (joins_after) {
    after->offset = begin;
    joined = after->size += end - begin;
  } else {
    try {
      gaps.insert(after, Gap{begin, end - begin});
      ++gaps_;
    } catch (const std::bad_alloc&) {
      // No memory to note the gap: its space stays unused until the arena goes.
      return;
    }
  }
  largest_gap_ = std::max(largest_gap_, joined);
}

std::optional<TextArena::Reservation> TextArena::reserve(std::size_t capacity) noexcept {
  const std::lock_guard lock(mutex_);
  Block* block = nullptr;
  char* data = place(capacity, block);
  if (data == nullptr) return std::nullopt;
  // The same minimum of 1 as in `place`, so that the room later gives back exactly what was taken.
  return Reservation(this, block, data, capacity == 0 ? 1 : capacity);
}

bool TextArena::Reservation::grow(std::size_t capacity) noexcept {
  if (capacity <= capacity_) return true;
  TextArena& arena = *arena_;
  Block* block = nullptr;
  char* data = nullptr;
  {
    // Held for the placing only: `release` below locks the same mutex, which is not recursive.
    const std::lock_guard lock(arena.mutex_);
    // In place, when the room is the last thing in its shared block.
    if (!block_->own && data_ + capacity_ == block_->data + block_->used &&
        capacity - capacity_ <= block_->size - block_->used) {
      block_->used += capacity - capacity_;
      data = data_;
    } else {
      data = arena.place(capacity, block);
      if (data == nullptr) return false;
    }
  }
  if (data == data_) {
    arena.ready(*block_, data_ + capacity_, capacity - capacity_);
    capacity_ = capacity;
    return true;
  }
  arena.ready(*block, data, capacity);
  // Must precede the release, after which the old space may be unmapped or handed to another
  // thread.
  std::memcpy(data, data_, size_);
  arena.release(block_, data_, capacity_, 0);
  block_ = block;
  data_ = data;
  capacity_ = capacity;
  return true;
}

void TextArena::Reservation::ready(std::size_t from, std::size_t to) noexcept {
  to = std::min(to, capacity_);
  if (from < to) arena_->ready(*block_, data_ + from, to - from);
}

void TextArena::ready(Block& block, char* data, std::size_t size) noexcept {
  Pages pages = block.pages.load(std::memory_order_relaxed);
  if (block.own) {
    const Pages cheapest = choose_pages(block.size, Touch::Whole).pages;
    // If the exchange fails, `pages` receives the kind stored meanwhile, and that one is used
    // below.
    if (cheapest != pages && block.pages.compare_exchange_strong(pages, cheapest)) {
      // The rest of the block from the region of `data` on; the pages
      // already present keep their kind.
      char* const region = data - static_cast<std::size_t>(data - block.data) % LARGE_PAGE;
      advise_pages(region, static_cast<std::size_t>(block.data + block.size - region), cheapest);
      pages = cheapest;
    }
  }
  ready_pages(data, size, pages);
}

std::string_view TextArena::Reservation::commit() noexcept {
  // A null arena keeps the destructor from giving the committed text back.
  TextArena* arena = std::exchange(arena_, nullptr);
  // The room's space beyond the text goes back.
  arena->release(block_, data_, capacity_, size_ == 0 ? 1 : size_);
  return {data_, size_};
}

void TextArena::Reservation::give_back() noexcept {
  if (arena_ != nullptr) std::exchange(arena_, nullptr)->release(block_, data_, capacity_, 0);
}

}  // namespace converter::platform
