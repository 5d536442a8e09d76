// Gathering the lines of every group, in the map's order, into write buffers
// of whole lines, each line followed by CR LF. On a thread of its own where
// one can be started, a few buffers ahead of the writer, so that copying the
// next lines (scattered over the texts of many files) overlaps writing the
// ones before; otherwise in the writer's own thread, into one buffer (the
// writer's own, when the heap has none to give).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "formats/sage/group_map.hpp"

namespace converter::formats::sage {

class Gatherer {
 public:
  // A piece of one group's file: whole lines, or one line longer than a
  // buffer (then its CR LF follows as a piece of its own). A buffer holds the
  // pieces of as many groups as fit, and is filled again once all of them
  // are written.
  struct Chunk {
    std::string_view bytes;
    bool group_end = false;  // the group's last piece
    int buffer = -1;         // the buffer that holds the bytes, if any
  };

  static constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 20;
  static constexpr int BUFFERS = 4;
  // The writer is woken when this many pieces wait (or a buffer is full, or
  // the gatherer is done), so that small groups do not cost a wake-up each.
  static constexpr std::size_t WAKE_PIECES = 64;

  // `map` must outlive the gatherer and stay unchanged; so must `fallback`,
  // the one buffer used when not one of `buffers` buffers can be had from
  // the heap. Allocates nothing else when it gets fewer than two.
  Gatherer(const GroupMap& map, std::span<char> fallback, int buffers = BUFFERS) noexcept;
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;
  ~Gatherer();  // stops the thread

  // The next piece, in map order, group after group.
  Chunk next();
  // The writer is done with `chunk`; its buffer may be filled again.
  void release(const Chunk& chunk);

 private:
  // The next piece from the current position, into `buffer` from `used` on.
  Chunk fill(int buffer, std::size_t& used) noexcept;
  // Moves to the first line of the group at group_, if any.
  void start_group() noexcept;
  void run() noexcept;

  const GroupMap& map_;
  GroupMap::Iterator group_;
  LineList::Iterator line_;
  LineList::Iterator ahead_;       // a few lines ahead, fetched into the cache
  bool pending_line_end_ = false;  // a long line went out; its CR LF is next
  std::unique_ptr<char[]> owned_[BUFFERS];
  char* buffers_[BUFFERS] = {};
  int buffer_count_ = 0;
  std::size_t buffer_size_ = BUFFER_SIZE;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Pieces gathered and not yet taken, a ring of READY; guarded by mutex_, as
  // are the fields below.
  static constexpr std::size_t READY = 4096;
  std::unique_ptr<Chunk[]> ready_;
  std::size_t ready_head_ = 0;
  std::size_t ready_count_ = 0;
  std::vector<int> free_;             // reserved for every buffer
  std::size_t pieces_[BUFFERS] = {};  // per buffer: pieces not yet written
  bool filling_[BUFFERS] = {};        // per buffer: the gatherer still adds to it
  bool done_ = false;
  bool writer_waits_ = false;
  bool gatherer_waits_ = false;
  bool waits_for_room_ = false;  // the gatherer waits for room among the pieces
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace converter::formats::sage
