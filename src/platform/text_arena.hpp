// Memory for the texts of input files: an arena that keeps every accepted
// file's text in place until the end of the run, and reading a stream into
// it. Its blocks come from the OS (pages.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/pages.hpp"

namespace converter::platform {

// Holds texts one after another. A text is read into a Reservation of the
// arena, space set aside for it (called a room where it is used): a
// committed reservation stays until the arena is destroyed and never moves,
// one that is not committed is given back when it goes out of scope.
// Several may be open at once, and they may be reserved, filled, committed
// and given back from different threads (one thread per reservation at a
// time). Space given back is used again for the next reservations whatever
// order it is given back in, so the arena grows with committed text only.
class TextArena {
  struct Block;

 public:
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : arena_(std::exchange(other.arena_, nullptr)),
          block_(other.block_),
          data_(other.data_),
          capacity_(other.capacity_),
          size_(other.size_) {}
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { give_back(); }

    char* data() const noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }
    // The bytes of text in the room, from data() on.
    std::size_t size() const noexcept { return size_; }
    void resize(std::size_t size) noexcept { size_ = size <= capacity_ ? size : capacity_; }
    std::string_view text() const noexcept { return {data_, size_}; }
    // Makes the pages of bytes [from, to) present before they are written
    // (platform::ready_pages): not needed for writing them, but cheaper.
    void ready(std::size_t from, std::size_t to) noexcept;
    // At least `capacity` bytes, keeping the text (which may move, to space
    // made ready); false when the memory cannot be had (the room then
    // stays as it was).
    bool grow(std::size_t capacity) noexcept;
    // The text stays in the arena for the arena's lifetime.
    std::string_view commit() noexcept;

   private:
    friend class TextArena;
    Reservation(TextArena* arena, Block* block, char* data, std::size_t capacity) noexcept
        : arena_(arena), block_(block), data_(data), capacity_(capacity) {}
    void give_back() noexcept;

    TextArena* arena_;
    Block* block_;
    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
  };

  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena();  // every room must have been committed or given back

  // A room of at least `capacity` bytes; nullopt when the memory cannot be had.
  std::optional<Reservation> reserve(std::size_t capacity) noexcept;

  // Bytes mapped from the OS (for tests and benchmarks).
  std::size_t mapped_bytes() const noexcept;

 private:
  // Space given back below a shared block's `used` mark: [offset, offset + size).
  struct Gap {
    std::size_t offset;
    std::size_t size;
  };
  struct Block {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;   // rooms, texts and gaps take [0, used)
    bool own = false;       // one large text's block, given back with it
    std::vector<Gap> gaps;  // in address order, none touching another or `used`
    // The kind of page its pages not yet present come in: a shared block
    // keeps the kind it was mapped in, a large text's block follows the
    // choice as it changes while the text is read in parts.
    std::atomic<Pages> pages{Pages::Large};
  };
  // Blocks of this size hold many small texts; a text larger than a quarter
  // of it gets a block of its own.
  static constexpr std::size_t SHARED_BLOCK = std::size_t{64} << 20;
  // While the kind of page is being chosen, shared blocks of this size, so
  // that little goes into the dearer kind.
  static constexpr std::size_t SAMPLING_BLOCK = std::size_t{8} << 20;

  // The space for a room of `capacity` bytes; nullptr when it cannot be had.
  char* place(std::size_t capacity, Block*& block) noexcept;  // mutex_ held
  // A gap of a shared block that holds `capacity` bytes, taken.
  char* take_gap(std::size_t capacity, Block*& block) noexcept;  // mutex_ held
  // Makes [data, data + size) of `block` present (platform::ready_pages).
  static void ready(Block& block, char* data, std::size_t size) noexcept;
  // Gives back the room's space from `keep` bytes on.
  void release(Block* block, char* data, std::size_t capacity, std::size_t keep) noexcept;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Block>> blocks_;
  Block* shared_ = nullptr;  // the shared block new rooms go to
  std::size_t gaps_ = 0;     // gaps in all shared blocks
  // No gap is larger: exact after a search that found none large enough,
  // raised as gaps grow. A file leaves a gap of a few bytes where its text
  // took less than its room and another room follows, so a run of many
  // small files has as many gaps, none of them of use to the next room.
  std::size_t largest_gap_ = 0;
};

// Reads a whole stream into a room of `arena`. `read(destination, capacity)`
// puts up to `capacity` bytes at `destination` and returns how many (0 at the
// end; fewer than `capacity` only where the stream ends at that moment) or an
// error. The room starts one byte above `size_hint`, so that a stream of the
// hinted size ends without another allocation, is made ready whole, and
// doubles when full; a read that comes short once the hinted size is in ends
// the stream, without a last call that finds nothing (on a file server each
// call is a round trip).
template <class Read>
std::expected<TextArena::Reservation, IoError> read_into(TextArena& arena, std::size_t size_hint,
                                                         Read read) {
  std::size_t capacity = size_hint > 0 && size_hint + 1 > size_hint ? size_hint + 1 : 4096;
  std::optional<TextArena::Reservation> room = arena.reserve(capacity);
  if (!room) return std::unexpected(IoError::out_of_memory());
  room->ready(0, room->capacity());
  for (;;) {
    if (room->size() == room->capacity()) {
      const std::size_t bigger = room->capacity() * 2;
      if (bigger <= room->capacity() || !room->grow(bigger)) {
        return std::unexpected(IoError::out_of_memory());
      }
    }
    const std::size_t asked = room->capacity() - room->size();
    auto got = read(room->data() + room->size(), asked);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return std::move(*room);
    room->resize(room->size() + *got);
    if (*got < asked && room->size() >= size_hint) return std::move(*room);
  }
}

}  // namespace converter::platform
