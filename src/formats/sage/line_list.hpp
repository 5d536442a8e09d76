// Where the entry lines are kept: the lines of each accepted file as offsets
// and lengths into its text, in blocks grouped by group, and each group's
// lines as a chain of runs over those blocks, in the order they were read.
// The lines stay in their file's text (which the scan may have reordered
// within each block, see scan_and_reorder); none is copied elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/text_arena.hpp"

namespace converter::formats::sage {

// A line: where it starts in its block's text, and its length (LONG_LINE
// when it does not fit; it is then found again when it is read).
struct LineRef {
  std::uint32_t offset;
  std::uint32_t length;
};

inline constexpr std::uint32_t LONG_LINE = 0xFFFFFFFF;

// The lines of a stretch of one file's text, at most BLOCK_SPAN bytes of it
// (a file larger than that has several blocks), ordered by group. A line
// runs to the next line feed or the end of the text; a carriage return right
// before that line feed is not part of it.
struct LineBlock {
  static constexpr std::size_t BLOCK_SPAN = std::size_t{1} << 31;

  const char* base = nullptr;  // lines start at base + offset
  const char* end = nullptr;   // the end of the file's text
  LineRef* lines = nullptr;    // `count` of them, kept in `room` or `heap`
  std::size_t count = 0;
  // A room of the text arena, committed when the file is accepted (given
  // back with the block otherwise), or the heap's.
  std::optional<platform::TextArena::Room> room;
  std::unique_ptr<LineRef[]> heap;

  std::string_view line(const LineRef& ref) const noexcept {
    if (ref.length != LONG_LINE) return {base + ref.offset, ref.length};
    return long_line(ref);
  }

 private:
  std::string_view long_line(const LineRef& ref) const noexcept;
};

// A stretch of one group's lines that lie one after another in a block.
struct Run {
  const LineBlock* block;
  std::uint32_t first;  // in the block's lines
  std::uint32_t count;
  std::uint32_t next;  // the group's next run; NO_RUN after its last
};

inline constexpr std::uint32_t NO_RUN = 0xFFFFFFFF;

// Every run, numbered in the order they were added; runs never move.
class RunStore {
 public:
  // Room for `more` runs beyond those added, so that as many add() calls
  // cannot fail. Throws std::bad_alloc.
  void reserve(std::size_t more);
  // The new run's number. Only within what reserve() made room for.
  std::uint32_t add(const Run& run) noexcept;
  const Run& operator[](std::uint32_t number) const noexcept {
    return pages_[number / PAGE][number % PAGE];
  }
  Run& operator[](std::uint32_t number) noexcept { return pages_[number / PAGE][number % PAGE]; }

 private:
  static constexpr std::size_t PAGE = 4096;
  std::vector<std::unique_ptr<Run[]>> pages_;
  std::size_t size_ = 0;
};

// The lines of one group, in the order they were read.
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
    std::string_view operator*() const noexcept { return block_->line(*line_); }
    Iterator& operator++() noexcept {
      if (++line_ != run_end_) return *this;
      if (next_ == NO_RUN) return *this = Iterator();
      enter(next_);
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
      return a.line_ == b.line_;
    }

   private:
    friend class LineList;
    void enter(std::uint32_t run) noexcept;

    const RunStore* runs_ = nullptr;
    const LineBlock* block_ = nullptr;
    const LineRef* line_ = nullptr;  // null at the end
    const LineRef* run_end_ = nullptr;
    std::uint32_t next_ = NO_RUN;
  };

  explicit LineList(const RunStore* runs) noexcept : runs_(runs) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Iterator begin() const noexcept;
  Iterator end() const noexcept { return Iterator(); }

  // Chains on the run numbered `number`, which `store` holds.
  void append(RunStore& store, std::uint32_t number) noexcept;
  // The number of the last run; NO_RUN while there is none.
  std::uint32_t last_run() const noexcept { return last_; }

 private:
  const RunStore* runs_;
  std::size_t size_ = 0;
  std::uint32_t first_ = NO_RUN;
  std::uint32_t last_ = NO_RUN;
};

}  // namespace converter::formats::sage
