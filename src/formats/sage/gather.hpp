// Gathering the lines of every group, in the map's order, into write buffers
// of whole lines, each line followed by CR LF. Which lines go into which
// buffer is planned in order from the lines' lengths alone; the copying, of
// lines scattered over the texts of many files, waits on memory more than
// anything, so it runs on threads of their own where they can be started
// (one per core, each filling a buffer of its own), a few buffers ahead of
// the writer. Otherwise all of it runs in the writer's own thread, into one
// buffer (the writer's own, when the heap has none to give).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "formats/sage/group_map.hpp"
#include "platform/pages.hpp"
#include "platform/worker_queue.hpp"

namespace converter::formats::sage {

// The groups of a map handed out one at a time, in map order, each with its
// place in that order, to the gatherers that write them side by side; the
// first `limit` of them. Helpers (the gatherers other than the first) get
// groups only until they are told to stop. Thread-safe.
class GroupClaims {
 public:
  struct Claim {
    std::size_t ordinal;
    const Group* group;
  };
  explicit GroupClaims(const GroupMap& map,
                       std::size_t limit = std::numeric_limits<std::size_t>::max()) noexcept
      : next_(map.begin()), end_(map.end()), limit_(limit) {}
  std::optional<Claim> claim(bool helper = false) noexcept {
    const std::lock_guard lock(mutex_);
    if (next_ == end_ || ordinal_ == limit_ || (helper && helpers_stopped_)) return std::nullopt;
    const Group& group = *next_;
    ++next_;
    return Claim{ordinal_++, &group};
  }
  void stop_helpers() noexcept {
    const std::lock_guard lock(mutex_);
    helpers_stopped_ = true;
  }

 private:
  std::mutex mutex_;
  GroupMap::Iterator next_;
  const GroupMap::Iterator end_;
  std::size_t ordinal_ = 0;
  const std::size_t limit_;
  bool helpers_stopped_ = false;
};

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
  };

  static constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 20;
  static constexpr int BUFFERS = 6;
  // Threads that copy lines, at most: one per core.
  static constexpr unsigned WORKERS = 2;
  // A buffer goes to the writer once it is full or holds this many pieces.
  static constexpr std::size_t PIECES = 4096;

  // `map` must outlive the gatherer and stay unchanged; so must `fallback`,
  // the one buffer used when not one of `buffers` buffers can be had from
  // the OS. With fewer than two buffers everything happens in next(); with
  // fewer than three, one thread copies.
  Gatherer(const GroupMap& map, std::span<char> fallback, int buffers = BUFFERS) noexcept;
  // The same for the groups that `claims` hands to this gatherer, a
  // `helper` of the first gatherer.
  Gatherer(GroupClaims& claims, std::span<char> fallback, int buffers, bool helper) noexcept;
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
  // Plans the next buffer's pieces, in order.
  std::optional<Batch> plan() noexcept;
  // Copies the lines of a planned buffer; on any thread.
  Batch fill(Batch batch) noexcept;
  int take_buffer() noexcept;
  void give_back(int buffer) noexcept;

  // Buffers are planned in order, one worker at a time, and filled side by
  // side.
  struct Source {
    using Job = Batch;
    using Item = Batch;
    Gatherer* self;
    std::optional<Batch> take() noexcept { return self->plan(); }
    Batch make(Batch&& batch) noexcept { return self->fill(batch); }
    std::size_t weigh(const Batch&) const noexcept { return 0; }  // only their number counts
  };

  void start(std::span<char> fallback, int buffers) noexcept;
  // Claims the next group for the plan: false when none is left.
  bool next_group() noexcept;

  std::optional<GroupClaims> own_claims_;
  GroupClaims* claims_;
  bool helper_ = false;
  // The plan's position: the current group (null when none is claimed) and
  // line.
  const Group* group_ = nullptr;
  std::size_t ordinal_ = 0;
  LineList::Iterator line_;
  bool in_group_ = false;          // the group's first piece has gone out
  bool pending_line_end_ = false;  // a long line went out; its CR LF is next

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

  // The buffers free to be filled, oldest first: a ring of at most BUFFERS.
  // The gatherer takes one while the writer hands back the one it is done
  // with; it waits should none be free.
  std::mutex free_mutex_;
  std::condition_variable free_changed_;
  int free_[BUFFERS] = {};
  int free_first_ = 0;
  int free_count_ = 0;

  // The writer's batch, and the next of its pieces.
  std::optional<Batch> current_;
  std::size_t current_index_ = 0;
  Source source_{this};
  // Last: stopped before the fields above go.
  std::optional<platform::WorkerQueue<Source>> queue_;
};

}  // namespace converter::formats::sage
