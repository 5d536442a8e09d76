// The GroupMap: the entry lines of every group, held as offsets into the
// texts of the accepted files, which the map keeps in its arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/sage/group_key.hpp"
#include "platform/io_error.hpp"
#include "platform/memory.hpp"

namespace converter::formats::sage {

// A stretch of an accepted file's text in which lines start; line starts
// are stored as 32-bit offsets into a segment, so a text longer than 2 GiB
// has several. The line runs to the next line feed (or the end of the text);
// a carriage return right before that line feed is not part of it.
struct Segment {
  const char* begin;
  const char* end;  // the end of the whole text
};

// The entry lines of one group, in the order they were read. Stored as pairs
// of 32-bit words in blocks that grow with the group, so that no line is
// copied and no block moves: each line's offset in its segment and its
// length, and a mark with the segment's number wherever the segment changes.
// A line of 4 GiB or more has its length found again when it is read.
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

    const LineList* list_ = nullptr;
    std::size_t block_ = 0;
    std::size_t index_ = 0;
    std::size_t remaining_ = 0;  // lines
    std::uint32_t segment_ = 0;
    std::uint32_t offset_ = 0;
    std::uint32_t length_ = 0;
  };

  // Where a list stood, to go back there.
  struct Mark {
    std::size_t size;
    std::size_t words;
    std::uint32_t last_segment;
  };

  static constexpr std::uint32_t NO_SEGMENT = 0xFFFFFFFF;

  explicit LineList(const std::vector<Segment>* segments) noexcept : segments_(segments) {}
  LineList(LineList&&) noexcept = default;
  LineList& operator=(LineList&&) noexcept = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Iterator begin() const noexcept;
  Iterator end() const noexcept { return Iterator(); }

  // Appends the line of `length` bytes starting at `offset` in segment
  // `segment`. Throws std::bad_alloc when a block cannot be had; roll back
  // to a mark then.
  void push_back(std::uint32_t segment, std::uint32_t offset, std::size_t length);
  Mark mark() const noexcept { return {size_, words_, last_segment_}; }
  // True the first time it is asked for `batch` (a number never 0), so that
  // a batch takes each list's mark once.
  bool first_in(std::uint64_t batch) noexcept { return std::exchange(batch_, batch) != batch; }
  // Back to where `mark` was taken; lines added since are gone.
  void rollback(const Mark& mark) noexcept;

 private:
  static constexpr std::uint32_t SEGMENT_MARK = 0xFFFFFFFF;
  static constexpr std::uint32_t LONG_LINE = 0xFFFFFFFF;          // length not stored
  static std::size_t block_capacity(std::size_t block) noexcept;  // in words, even
  void push_pair(std::uint32_t first, std::uint32_t second);

  const std::vector<Segment>* segments_;
  std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
  std::size_t size_ = 0;   // lines
  std::size_t words_ = 0;  // words used
  std::size_t tail_ = 0;   // words used in the last block
  std::uint32_t last_segment_ = NO_SEGMENT;
  std::uint64_t batch_ = 0;  // the last batch that asked first_in()
};

// The entry lines of every group. The map keeps the text of every accepted
// file in its arena; its lines are read from there.
class GroupMap {
 public:
  using Table = std::unordered_map<GroupKey, LineList, GroupKeyHash, GroupKeyEqual>;

  GroupMap() = default;
  GroupMap(const GroupMap&) = delete;
  GroupMap& operator=(const GroupMap&) = delete;

  // Iteration follows the hash table's order.
  Table::const_iterator begin() const noexcept { return table_.begin(); }
  Table::const_iterator end() const noexcept { return table_.end(); }
  std::size_t size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.empty(); }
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
    // group. Throws std::bad_alloc when memory cannot be had.
    void add(std::string_view line);
    std::size_t added() const noexcept { return added_; }
    void commit() noexcept { map_ = nullptr; }

   private:
    friend class GroupMap;
    Batch(GroupMap& map, const char* text, std::size_t first_segment) noexcept;
    void roll_back() noexcept;
    LineList& list_of(std::string_view line);

    // The groups of the last lines, tried before the table: the lines of a
    // file mostly belong to a few groups.
    struct Recent {
      GroupKeyView key;
      LineList* list = nullptr;
    };
    static constexpr std::size_t RECENT = 4;

    GroupMap* map_;
    const char* text_;
    std::size_t first_segment_;
    std::size_t added_ = 0;
    bool created_ = false;  // a group was created for this text
    Recent recent_[RECENT];
    std::size_t next_recent_ = 0;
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
  platform::TextArena arena_;
  std::vector<Segment> segments_;
  Table table_;
  std::uint64_t batches_ = 0;
};

}  // namespace converter::formats::sage
