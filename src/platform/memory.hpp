// Memory for the texts of input files: large blocks straight from the OS,
// offered huge pages where it has them, and an arena that keeps every
// accepted file's text in place until the end of the run.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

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

}  // namespace converter::platform
