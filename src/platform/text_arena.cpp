#include "platform/text_arena.hpp"

#include <cstring>
#include <new>

#include "platform/pages.hpp"

namespace converter::platform {
namespace {

std::size_t round_up(std::size_t size) noexcept {
  return (size + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
}

}  // namespace

TextArena::~TextArena() {
  for (const auto& b : blocks_) unmap_pages(b->data, b->size);
}

std::size_t TextArena::mapped_bytes() const noexcept {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& b : blocks_) n += b->size;
  return n;
}

TextArena::Room& TextArena::Room::operator=(Room&& other) noexcept {
  if (this != &other) {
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
  const bool own = capacity > SHARED_BLOCK / 4;
  if (!own && shared_ != nullptr && shared_->size - shared_->used >= capacity) {
    block = shared_;
    char* data = shared_->data + shared_->used;
    shared_->used += capacity;
    return data;
  }
  const std::size_t block_size = own ? round_up(capacity) : SHARED_BLOCK;
  if (block_size < capacity) return nullptr;  // the size overflowed
  try {
    blocks_.reserve(blocks_.size() + 1);
    auto fresh = std::make_unique<Block>(Block{nullptr, block_size, capacity, own});
    fresh->data = static_cast<char*>(map_pages(block_size));
    if (fresh->data == nullptr && !own && round_up(capacity) < block_size) {
      // Short of address space: a shared block just large enough.
      fresh->size = round_up(capacity);
      fresh->data = static_cast<char*>(map_pages(fresh->size));
    }
    if (fresh->data == nullptr) return nullptr;
    block = fresh.get();
    blocks_.push_back(std::move(fresh));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!own) shared_ = block;
  return block->data;
}

void TextArena::release(Block* block, char* data, std::size_t capacity, std::size_t keep) noexcept {
  const std::lock_guard lock(mutex_);
  if (block->own && keep == 0) {
    unmap_pages(block->data, block->size);
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->get() == block) {
        blocks_.erase(it);
        break;
      }
    }
    return;
  }
  // Space at the end of its block is used again; space behind a newer room
  // stays unused.
  if (data + capacity == block->data + block->used) {
    block->used = static_cast<std::size_t>(data - block->data) + keep;
  }
}

std::optional<TextArena::Room> TextArena::reserve(std::size_t capacity) noexcept {
  const std::lock_guard lock(mutex_);
  Block* block = nullptr;
  char* data = place(capacity, block);
  if (data == nullptr) return std::nullopt;
  return Room(this, block, data, capacity == 0 ? 1 : capacity);
}

bool TextArena::Room::grow(std::size_t capacity) noexcept {
  if (capacity <= capacity_) return true;
  TextArena& arena = *arena_;
  Block* block = nullptr;
  char* data = nullptr;
  {
    const std::lock_guard lock(arena.mutex_);
    // In place, when the room is the last thing in its shared block.
    if (!block_->own && data_ + capacity_ == block_->data + block_->used &&
        capacity - capacity_ <= block_->size - block_->used) {
      block_->used += capacity - capacity_;
      capacity_ = capacity;
      return true;
    }
    data = arena.place(capacity, block);
    if (data == nullptr) return false;
  }
  std::memcpy(data, data_, size_);
  arena.release(block_, data_, capacity_, 0);
  block_ = block;
  data_ = data;
  capacity_ = capacity;
  return true;
}

std::string_view TextArena::Room::commit() noexcept {
  TextArena* arena = std::exchange(arena_, nullptr);
  // The room's space beyond the text goes back.
  arena->release(block_, data_, capacity_, size_ == 0 ? 1 : size_);
  return {data_, size_};
}

void TextArena::Room::give_back() noexcept {
  if (arena_ != nullptr) std::exchange(arena_, nullptr)->release(block_, data_, capacity_, 0);
}

}  // namespace converter::platform
