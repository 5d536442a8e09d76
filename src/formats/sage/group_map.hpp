// The GroupMap: the entry lines of every group, held as offsets into the
// texts of the accepted files, which the map keeps in its arena.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/sage/group_key.hpp"
#include "platform/io_error.hpp"
#include "platform/memory.hpp"

namespace converter::formats::sage {

// A stretch of memory in which lines start; line starts are stored as
// 32-bit offsets from a segment's beginning, below SEGMENT_SPAN. The texts of
// many small files share a segment when they lie within its span; a text
// longer than the span has segments of its own, one per span. A line runs to
// the next line feed (or the end of its text); a carriage return right
// before that line feed is not part of it.
struct Segment {
  const char* begin;
  // The end of the text whose long lines the segment holds; only texts of
  // their own segments hold lines too long to have their length stored.
  const char* end;
  bool shared;  // later texts within the span may use it too
};

inline constexpr std::size_t SEGMENT_SPAN = std::size_t{1} << 31;

// Memory for line lists: blocks handed out one after another from large
// chunks, all given back in one step to where a mark was taken.
class BlockPool {
 public:
  struct Mark {
    std::size_t chunks;
    std::size_t used;
  };

  // `words` words (an even number), 8-byte aligned. Throws std::bad_alloc.
  std::uint32_t* allocate(std::size_t words);
  Mark mark() const noexcept { return {chunks_.size(), used_}; }
  // Every block handed out since `mark` is gone.
  void rollback(const Mark& mark) noexcept;

 private:
  static constexpr std::size_t FIRST_CHUNK_WORDS = std::size_t{1} << 12;  // 16 KiB
  static constexpr std::size_t CHUNK_WORDS = std::size_t{1} << 18;        // 1 MiB
  static constexpr std::size_t CHUNK_DOUBLINGS = 6;  // FIRST_CHUNK_WORDS << 6 == CHUNK_WORDS
  static_assert(FIRST_CHUNK_WORDS << CHUNK_DOUBLINGS == CHUNK_WORDS);

  struct Chunk {
    std::unique_ptr<std::uint32_t[]> words;
    std::size_t size;
  };
  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;  // words used in the last chunk
};

// The entry lines of one group, in the order they were read. Stored as pairs
// of 32-bit words in a chain of blocks that grow with the group, so that no
// line is copied and no block moves: each line's offset in its segment and
// its length, and a mark with the segment's number wherever the segment
// changes. A line of 4 GiB or more has its length found again when it is
// read.
class LineList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const noexcept;
    // Where the line starts, without reading it (to prefetch it).
    const char* data() const noexcept;
    Iterator& operator++() noexcept;
    Iterator operator++(int) noexcept {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
      return a.remaining_ == b.remaining_;
    }

   private:
    friend class LineList;
    void take(std::uint32_t& first, std::uint32_t& second) noexcept;  // the next pair
    void settle() noexcept;  // reads segment marks up to the next line

    const std::vector<Segment>* segments_ = nullptr;
    const std::uint32_t* block_ = nullptr;
    std::size_t number_ = 0;     // of the block in the chain
    std::size_t index_ = 0;      // words taken from the block
    std::size_t remaining_ = 0;  // lines
    std::uint32_t segment_ = 0;
    std::uint32_t offset_ = 0;
    std::uint32_t length_ = 0;
  };

  // Where a list stood, to go back there.
  struct Mark {
    std::size_t size;
    std::uint32_t* last;
    std::uint32_t blocks;
    std::uint32_t tail;
    std::uint32_t last_segment;
  };

  static constexpr std::uint32_t NO_SEGMENT = 0xFFFFFFFF;

  explicit LineList(const std::vector<Segment>* segments) noexcept : segments_(segments) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Iterator begin() const noexcept;
  Iterator end() const noexcept { return Iterator(); }

  // Appends the line of `length` bytes starting at `offset` in segment
  // `segment`, with blocks from `pool`. Throws std::bad_alloc when a block
  // cannot be had; roll back to a mark then.
  void push_back(BlockPool& pool, std::uint32_t segment, std::uint32_t offset, std::size_t length);
  Mark mark() const noexcept { return {size_, last_, blocks_, tail_, last_segment_}; }
  // Where the next pair is likely written (to prefetch it); null if nowhere yet.
  const void* tail() const noexcept { return last_ == nullptr ? nullptr : last_ + HEADER + tail_; }
  // True the first time it is asked for `batch` (a number never 0), so that
  // a batch takes each list's mark once.
  bool first_in(std::uint64_t batch) noexcept { return std::exchange(batch_, batch) != batch; }
  // Back to where `mark` was taken; lines added since are gone. The blocks
  // chained on since must go back to the pool too.
  void rollback(const Mark& mark) noexcept;

 private:
  static constexpr std::uint32_t SEGMENT_MARK = 0xFFFFFFFF;
  static constexpr std::uint32_t LONG_LINE = 0xFFFFFFFF;  // length not stored
  // A block: the address of the next block in its first two words, then
  // block_capacity() words of pairs.
  static constexpr std::size_t HEADER = 2;
  static std::size_t block_capacity(std::size_t block) noexcept;  // in words, even
  void push_pair(BlockPool& pool, std::uint32_t first, std::uint32_t second);

  const std::vector<Segment>* segments_;
  std::uint32_t* first_ = nullptr;
  std::uint32_t* last_ = nullptr;
  std::size_t size_ = 0;      // lines
  std::uint32_t blocks_ = 0;  // in the chain
  std::uint32_t tail_ = 0;    // words used in the last block
  std::uint32_t last_segment_ = NO_SEGMENT;
  std::uint64_t batch_ = 0;  // the last batch that asked first_in()
};

struct Group {
  GroupKey key;
  LineList lines;
};

// The entry lines of every group. The map keeps the text of every accepted
// file in its arena; its lines are read from there.
class GroupMap {
  struct Slot {
    std::uint32_t hash;   // the low half of the key's hash
    std::uint32_t group;  // the group's index + 1; 0 for a free slot
  };

 public:
  // Visits the groups in the order of the hash table's slots, which follows
  // the keyed hash: neither sorted nor the order of first appearance.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Group;
    using difference_type = std::ptrdiff_t;
    using pointer = const Group*;
    using reference = const Group&;

    Iterator() = default;
    const Group& operator*() const noexcept { return map_->groups_[map_->slots_[slot_].group - 1]; }
    const Group* operator->() const noexcept { return &**this; }
    Iterator& operator++() noexcept {
      ++slot_;
      skip_free();
      return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
      return a.slot_ == b.slot_;
    }

   private:
    friend class GroupMap;
    Iterator(const GroupMap* map, std::size_t slot) noexcept : map_(map), slot_(slot) {
      skip_free();
    }
    void skip_free() noexcept {
      while (slot_ < map_->slots_.size() && map_->slots_[slot_].group == 0) ++slot_;
    }

    const GroupMap* map_ = nullptr;
    std::size_t slot_ = 0;
  };

  GroupMap() = default;
  GroupMap(const GroupMap&) = delete;
  GroupMap& operator=(const GroupMap&) = delete;

  Iterator begin() const noexcept { return Iterator(this, 0); }
  Iterator end() const noexcept { return Iterator(this, slots_.size()); }
  std::size_t size() const noexcept { return groups_.size(); }
  bool empty() const noexcept { return groups_.empty(); }
  const LineList* find(const GroupKey& key) const;

  // Where the texts of files are read to before they are added.
  platform::TextArena& arena() noexcept { return arena_; }

  // Adding the lines of one text, all or nothing: what a batch added is taken
  // back when it goes out of scope uncommitted, and the map is then exactly
  // as it was before. One batch at a time; the text must stay in place as
  // long as the map (a room of the arena, committed after the batch).
  class Batch {
   public:
    Batch(Batch&& other) noexcept;
    Batch& operator=(Batch&&) = delete;
    Batch(const Batch&) = delete;
    ~Batch();

    // Adds `line`, a view into the text without its terminator, to its
    // group; the last few lines may wait until the next add() or finish().
    // Throws std::bad_alloc when memory cannot be had.
    void add(std::string_view line) {
      // A small table and its groups stay in the cache: no need to wait.
      if (waiting_count_ == 0 && map_->groups_.size() <= WAIT_FROM_GROUPS) {
        add_now(line, GroupKeyView::from_line(line), 0, false);
        return;
      }
      waiting_[waiting_count_++] = line;
      if (waiting_count_ == AHEAD) add_waiting();
    }
    // Adds the lines that still wait; call before commit() and added().
    void finish() { add_waiting(); }
    std::size_t added() const noexcept { return added_; }
    void commit() noexcept {
      assert(waiting_count_ == 0 && "finish() adds the lines that wait before commit()");
      map_ = nullptr;
    }

   private:
    friend class GroupMap;
    Batch(GroupMap& map, std::uintptr_t base, std::size_t first_segment,
          std::size_t segments_before) noexcept;
    void roll_back() noexcept;
    // The lines in waiting_, in order. Each line's group, its table slot and
    // where its list grows are cache misses when there are many groups; the
    // lines wait in small runs so that those misses are fetched for the
    // whole run at once instead of one after another.
    void add_waiting();
    // Adds `line` with its key; `hash` is the key's hash when `hashed`.
    void add_now(std::string_view line, const GroupKeyView& key, std::uint32_t hash, bool hashed);
    LineList& list_of(const GroupKeyView& key, std::uint32_t hash, bool hashed);

    // The groups of the last lines, tried before the table: the lines of a
    // file mostly belong to a few groups.
    struct Recent {
      GroupKeyView key;
      LineList* list = nullptr;
    };
    static constexpr std::size_t RECENT = 4;
    LineList* recent_list(const GroupKeyView& key) const noexcept;
    static constexpr std::size_t AHEAD = 16;
    static constexpr std::size_t WAIT_FROM_GROUPS = 4096;

    GroupMap* map_;
    std::uintptr_t base_;  // where the text's first segment begins
    std::size_t first_segment_;
    std::size_t segments_before_;
    std::size_t groups_before_;
    BlockPool::Mark pool_before_;
    std::size_t added_ = 0;
    Recent recent_[RECENT];
    std::size_t next_recent_ = 0;
    std::string_view waiting_[AHEAD];
    std::size_t waiting_count_ = 0;
    std::uint64_t number_;
    // Each list's mark before this text, taken when the batch first adds to it.
    std::vector<std::pair<LineList*, LineList::Mark>> touched_;
  };

  // A batch for the lines of `text`; an out-of-memory error when the text
  // needs more segments than the lists can number or memory cannot be had.
  std::expected<Batch, platform::IoError> begin_text(std::string_view text);

  // Checks `text` and adds all its lines (for tests and benchmarks): the
  // number of lines, or an out-of-memory error with the map unchanged. The
  // text must have passed the check.
  std::expected<std::size_t, platform::IoError> add_text(std::string_view text);

 private:
  // The slot of `key`, or the free slot where it would go.
  std::size_t probe(const GroupKeyView& key, std::uint32_t hash) const noexcept;
  // Twice as many slots (or the first ones); throws std::bad_alloc.
  void grow();
  // Takes the newest group out of the table and the groups.
  void remove_last_group() noexcept;

  platform::TextArena arena_;
  std::vector<Segment> segments_;
  BlockPool pool_;
  // Open addressing with linear probing, at most half the slots used; the
  // groups themselves stay in place in the order they were created.
  std::vector<Slot> slots_;
  std::deque<Group> groups_;
  std::uint64_t batches_ = 0;
};

}  // namespace converter::formats::sage
