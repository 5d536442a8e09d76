/*
 * Hands out one room at a time at the end of the last mapped block. Reserving and growing both go
 * through prepare(), which tries the room's present place, then the free tail of the last block,
 * then a new mapping. Committing moves the block's used mark past the text, and discarding leaves
 * that mark alone or unmaps a block that belonged to the room. Texts never move once committed,
 * because only the list of blocks is reallocated, not the blocks.
 */
#include "platform/memory.hpp"

#include <cstring>
#include <new>

namespace converter::platform {
namespace {

std::size_t round_up(std::size_t size) noexcept {
  // 3 MiB becomes 4 MiB; a size near the maximum wraps to a small result, which prepare() checks
  // for.
  return (size + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
}

}  // namespace

TextArena::~TextArena() {
  for (const Block& b : blocks_) unmap_pages(b.data, b.size);
}

std::size_t TextArena::mapped_bytes() const noexcept {
  std::size_t n = 0;
  for (const Block& b : blocks_) n += b.size;
  return n;
}

TextArena::Room& TextArena::Room::operator=(Room&& other) noexcept {
  if (this != &other) {
    give_back();
    arena_ = std::exchange(other.arena_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

bool TextArena::Room::grow(std::size_t capacity) noexcept {
  return arena_->prepare(capacity, size_) != nullptr;
}

std::string_view TextArena::Room::commit() noexcept {
  // Cleared first, so that the Room's destructor does not discard what was just committed.
  TextArena* arena = std::exchange(arena_, nullptr);
  return arena->commit(size_);
}

void TextArena::Room::give_back() noexcept {
  if (arena_ != nullptr) std::exchange(arena_, nullptr)->discard();
}

std::optional<TextArena::Room> TextArena::reserve(std::size_t capacity) noexcept {
  if (room_ != nullptr) return std::nullopt;  // one room at a time
  if (prepare(capacity, 0) == nullptr) return std::nullopt;
  return Room(this);
}

char* TextArena::prepare(std::size_t size, std::size_t keep) noexcept {
  if (size == 0) size = 1;
  if (keep > room_size_) keep = room_size_;
  // The room fits where it stands.
  if (room_ != nullptr && !blocks_.empty()) {
    Block& last = blocks_.back();
    // Growing in place needs no copy, as nothing lies behind the room in its block.
    if (room_ + size <= last.data + last.size) {
      room_size_ = size;
      return room_;
    }
  }
  // A fresh room at the end of the last shared block.
  if (!blocks_.empty() && !room_owns_block_ && room_ == nullptr) {
    Block& last = blocks_.back();
    if (last.size - last.used >= size) {
      room_ = last.data + last.used;
      room_size_ = size;
      return room_;
    }
  }
  // A new block: one of its own for a large text, else a shared one.
  const bool own = size > SHARED_BLOCK / 4;
  // 17 MiB is over the 16 MiB limit and maps 18 MiB of its own; 1 MiB maps a shared 64 MiB.
  const std::size_t block_size = own ? round_up(size) : SHARED_BLOCK;
  if (block_size < size) return nullptr;  // the size overflowed
  try {
    // Space for the entry is secured before mapping, so the push_back below cannot throw once
    // pages are held. Each failure up to the copy leaves the current room untouched.
    blocks_.reserve(blocks_.size() + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  auto* data = static_cast<char*>(map_pages(block_size));
  if (data == nullptr) return nullptr;
  // Must come before the unmapping below, which may free the source.
  if (keep > 0) std::memcpy(data, room_, keep);
  // The old room is given up; a block of its own goes back to the OS.
  if (room_owns_block_) {
    unmap_pages(blocks_.back().data, blocks_.back().size);
    blocks_.pop_back();
  }
  blocks_.push_back(Block{data, block_size, 0});
  room_ = data;
  room_size_ = size;
  room_owns_block_ = own;
  return room_;
}

std::string_view TextArena::commit(std::size_t size) noexcept {
  if (room_ == nullptr) return {};
  if (size > room_size_) size = room_size_;
  Block& last = blocks_.back();
  const std::string_view text(room_, size);
  // A text of 20 bytes at offset 100 sets the mark to 120, so the unused rest of the room serves
  // the next one.
  last.used = static_cast<std::size_t>(room_ - last.data) + size;
  room_ = nullptr;
  room_size_ = 0;
  room_owns_block_ = false;
  return text;
}

void TextArena::discard() noexcept {
  if (room_owns_block_) {
    unmap_pages(blocks_.back().data, blocks_.back().size);
    blocks_.pop_back();
  }
  room_ = nullptr;
  room_size_ = 0;
  room_owns_block_ = false;
}

}  // namespace converter::platform
