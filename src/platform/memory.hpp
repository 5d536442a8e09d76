// Memory for the texts of input files: large blocks straight from the OS,
// offered huge pages where it has them, and an arena that keeps every
// accepted file's text in place until the end of the run.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace converter::platform {

// Maps `size` bytes of zeroed memory (a multiple of LARGE_PAGE) and asks for
// huge pages; nullptr when the memory cannot be had.
void* map_pages(std::size_t size) noexcept;
void unmap_pages(void* pages, std::size_t size) noexcept;

inline constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;

// Holds texts one after another. A text is first prepared as a room at the
// end, filled, then either committed (it stays until the arena is destroyed
// and never moves) or discarded (its memory is used for the next room).
// Not thread-safe.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena();

  // A room of at least `size` bytes, keeping the first `keep` bytes of the
  // current room; nullptr when the memory cannot be had (the current room
  // then stays as it was).
  char* prepare(std::size_t size, std::size_t keep = 0) noexcept;
  // The first `size` bytes of the room become a committed text.
  std::string_view commit(std::size_t size) noexcept;
  // Drops the current room.
  void discard() noexcept;

  // Bytes mapped from the OS (for tests and benchmarks).
  std::size_t mapped_bytes() const noexcept;

 private:
  struct Block {
    char* data;
    std::size_t size;
    std::size_t used;
  };
  // Blocks of this size hold many small texts; a text larger than a quarter
  // of it gets a block of its own.
  static constexpr std::size_t SHARED_BLOCK = std::size_t{64} << 20;

  std::vector<Block> blocks_;
  char* room_ = nullptr;
  std::size_t room_size_ = 0;
  bool room_owns_block_ = false;  // the room is the whole last block
};

// Reads a whole stream into a room of `arena`, which the caller commits or
// discards. `read(destination, capacity)` puts up to `capacity` bytes at
// `destination` and returns how many (0 at the end) or an error. The room
// starts one byte above `size_hint`, so that a stream of the hinted size ends
// without another allocation, and doubles when full. On error the room is
// discarded.
template <class Read>
std::expected<std::string_view, IoError> read_into(TextArena& arena, std::size_t size_hint,
                                                   Read read) {
  std::size_t capacity = size_hint > 0 ? size_hint + 1 : 4096;
  char* room = arena.prepare(capacity);
  std::size_t used = 0;
  for (;;) {
    if (room == nullptr) {
      arena.discard();
      return std::unexpected(IoError::out_of_memory());
    }
    if (used == capacity) {
      capacity = capacity * 2 > capacity ? capacity * 2 : 0;
      room = capacity == 0 ? nullptr : arena.prepare(capacity, used);
      continue;
    }
    auto got = read(room + used, capacity - used);
    if (!got) {
      arena.discard();
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) return std::string_view(room, used);
    used += *got;
  }
}

}  // namespace converter::platform
