// Gathering the lines of every group, in the map's order, into write buffers
// of whole lines, each line followed by CR LF. Which lines go into which
// buffer is planned in order from the lines' lengths alone; the copying, of
// lines scattered over the texts of many files, waits on memory more than
// anything, so it runs on the threads of a worker queue (one per core, each
// filling a buffer of its own), a few buffers ahead of the writer. Without
// threads all of it runs in the writer's own thread, into one buffer (the
// writer's own, when the system has none to give).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "formats/sage/group_map.hpp"
#include "platform/pages.hpp"
#include "platform/worker_queue.hpp"

namespace converter::formats::sage {

class Gatherer {
 public:
  // A piece of one group's file: whole lines, or one line longer than a
  // buffer (then its CR LF follows as a piece of its own). A group comes as
  // one piece or more, the first marked `first`, the last `last`.
  struct Piece {
    const Group* group = nullptr;
    std::size_t ordinal = 0;  // the group's place in map order
    std::string_view bytes;
    bool first = false;
    bool last = false;
    std::uint64_t group_bytes = 0;  // on the first piece: the bytes of all the group's pieces
  };

  static constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 20;
  // Against 3, 1 GiB in 4,096 files took 1.03x the time fresh and 0.95x as
  // a rerun (bench/run-bench.sh 1024, 7 pairs).
  static constexpr int BUFFERS = 6;
  // A buffer goes to the writer once it is full or holds this many pieces.
  // Against 256, 100 MiB of 100,000 groups took 1.01x the time fresh and
  // 0.93x as a rerun (bench/run-bench.sh 100:400:8334:mixed, 7 pairs).
  static constexpr std::size_t PIECES = 4096;

  // The first `groups` groups of `map`; `map` must outlive the gatherer and
  // stay unchanged, and so must `fallback`, the one buffer used when not
  // one of `buffers` buffers can be had from the OS. With fewer than two
  // buffers, or with Threading::CallerOnly, everything happens in next();
  // otherwise one thread a core copies, at most one fewer than the
  // buffers.
  Gatherer(const GroupMap& map, std::span<char> fallback, int buffers = BUFFERS,
           std::size_t groups = std::numeric_limits<std::size_t>::max(),
           platform::Threading threading = platform::Threading::Worker) noexcept;
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  // The next piece, in map order, group after group; nullopt after the last
  // piece of the last group. A piece's bytes stay valid until the next call.
  std::optional<Piece> next() noexcept;
  bool threaded() const noexcept { return queue_ && queue_->threaded(); }

 private:
  // The pieces of one buffer, in order.
  struct Batch {
    int buffer = -1;
    std::size_t count = 0;
  };
  // Where a piece's lines come from: `lines` lines from `from` on, copied to
  // the piece's place in its buffer; none for a piece that is not copied (a
  // long line, or the CR LF after one).
  struct Copy {
    LineList::Iterator from;
    std::size_t lines = 0;
  };
  // Buffers are planned in order, one worker at a time, and filled side by
  // side.
  struct Source {
    using Job = Batch;
    using Item = Batch;
    Gatherer* self;
    std::optional<Batch> take() noexcept { return self->plan(); }
    Batch make(const Batch& batch) noexcept { return self->fill(batch); }
  };

  // Plans the next buffer's pieces, in order.
  std::optional<Batch> plan() noexcept;
  // Copies the lines of a planned buffer; on any thread.
  Batch fill(Batch batch) noexcept;
  // Moves the plan on to the next group: false when none is left.
  bool next_group() noexcept;

  // The groups still to plan, and the plan's position: the current group
  // (null when none is left) and line.
  GroupMap::Iterator next_;
  const GroupMap::Iterator end_;
  std::size_t groups_left_;
  const Group* group_ = nullptr;
  std::size_t ordinal_ = 0;
  std::uint64_t group_bytes_ = 0;
  std::size_t groups_planned_ = 0;
  LineList::Iterator line_;
  bool in_group_ = false;          // the group's first piece has gone out
  bool pending_line_end_ = false;  // a long line went out; its CR LF is next
  std::size_t planned_ = 0;        // buffers planned: the job number

  // Straight from the OS: fresh memory costs a page fault a page.
  platform::MappedPages pages_;        // the buffers, in large pages
  platform::MappedPages piece_pages_;  // their pieces and copies, in small ones
  struct Buffer {
    char* data = nullptr;
    Piece* pieces = nullptr;
    Copy* copies = nullptr;  // of each piece
  };
  Buffer buffers_[BUFFERS];
  int buffer_count_ = 0;
  std::size_t buffer_size_ = BUFFER_SIZE;
  std::size_t pieces_per_buffer_ = PIECES;
  Piece fallback_piece_;  // the one piece of the caller's buffer
  Copy fallback_copy_;

  // The writer's batch, and the next of its pieces.
  std::optional<Batch> current_;
  std::size_t current_index_ = 0;
  Source source_{this};
  // Last: stopped before the fields above go.
  std::optional<platform::WorkerQueue<Source>> queue_;
};

}  // namespace converter::formats::sage
