// Memory for the texts of input files: large blocks straight from the OS,
// and an arena that keeps every accepted file's text in place until the end
// of the run.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"

namespace converter::platform {

inline constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;

// Maps `size` bytes of zeroed memory (a multiple of LARGE_PAGE), offered huge
// pages where the OS has them; nullptr when the memory cannot be had.
// Implemented once per OS.
void* map_pages(std::size_t size) noexcept;
void unmap_pages(void* pages, std::size_t size) noexcept;

// Holds texts one after another. A text is read into a Room at the end of the
// arena; a committed room stays until the arena is destroyed and never moves,
// a room that is not committed is given back when it goes out of scope and
// its memory serves the next one. One room at a time. Not thread-safe.
class TextArena {
 public:
  class Room {
   public:
    Room(Room&& other) noexcept
        : arena_(std::exchange(other.arena_, nullptr)), size_(other.size_) {}
    Room& operator=(Room&& other) noexcept;
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    ~Room() { give_back(); }

    char* data() const noexcept { return arena_->room_; }
    std::size_t capacity() const noexcept { return arena_->room_size_; }
    // The bytes of text in the room, from data() on.
    std::size_t size() const noexcept { return size_; }
    void resize(std::size_t size) noexcept { size_ = size <= capacity() ? size : capacity(); }
    std::string_view text() const noexcept { return {data(), size_}; }
    // At least `capacity` bytes, keeping the text; false when the memory
    // cannot be had (the room then stays as it was).
    bool grow(std::size_t capacity) noexcept;
    // The text stays in the arena for the arena's lifetime.
    std::string_view commit() noexcept;

   private:
    friend class TextArena;
    explicit Room(TextArena* arena) noexcept : arena_(arena) {}
    void give_back() noexcept;

    TextArena* arena_;
    std::size_t size_ = 0;
  };

  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena();

  // A room of at least `capacity` bytes; nullopt when the memory cannot be had.
  std::optional<Room> reserve(std::size_t capacity) noexcept;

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

  char* prepare(std::size_t size, std::size_t keep) noexcept;
  std::string_view commit(std::size_t size) noexcept;
  void discard() noexcept;

  std::vector<Block> blocks_;
  char* room_ = nullptr;
  std::size_t room_size_ = 0;
  bool room_owns_block_ = false;  // the room is the whole last block
};

// Reads a whole stream into a room of `arena`. `read(destination, capacity)`
// puts up to `capacity` bytes at `destination` and returns how many (0 at the
// end) or an error. The room starts one byte above `size_hint`, so that a
// stream of the hinted size ends without another allocation, and doubles
// when full.
template <class Read>
std::expected<TextArena::Room, IoError> read_into(TextArena& arena, std::size_t size_hint,
                                                  Read read) {
  std::size_t capacity = size_hint > 0 && size_hint + 1 > size_hint ? size_hint + 1 : 4096;
  std::optional<TextArena::Room> room = arena.reserve(capacity);
  if (!room) return std::unexpected(IoError::out_of_memory());
  for (;;) {
    if (room->size() == room->capacity()) {
      const std::size_t bigger = room->capacity() * 2;
      if (bigger <= room->capacity() || !room->grow(bigger)) {
        return std::unexpected(IoError::out_of_memory());
      }
    }
    auto got = read(room->data() + room->size(), room->capacity() - room->size());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return std::move(*room);
    room->resize(room->size() + *got);
  }
}

}  // namespace converter::platform
