// Where the entry lines are kept: the lines of each accepted file as lengths
// (and offsets) into its text, in blocks grouped by group, and each group's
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

inline constexpr std::uint32_t LONG_LINE = 0xFFFFFFFF;

// The lines of a stretch of one file's text, at most BLOCK_SPAN bytes of it
// (a file larger than that has several blocks), ordered by group. A line
// runs to the next line feed or the end of the text; a carriage return right
// before that line feed is not part of it.
//
// Each line's length is kept (LONG_LINE when it does not fit; the line is
// then found again when it is read), and where it starts in the block's
// text; or, in an ordered block, whose text was reordered (see
// scan_and_reorder), only its length: there the lines lie one after another
// in the order of `lengths`, without line ends, each group's from its run's
// `offset` on, which halves what the lines take.
struct LineBlock {
  static constexpr std::size_t BLOCK_SPAN = std::size_t{1} << 31;

  const char* base = nullptr;        // lines start at base + offset
  const char* end = nullptr;         // the end of the file's text
  std::uint32_t* lengths = nullptr;  // `count` of them, kept in `room` or `heap`
  std::uint32_t* offsets = nullptr;  // as many, after them; null when ordered
  std::size_t count = 0;
  // A room of the text arena, committed when the file is accepted (given
  // back with the block otherwise), or the heap's.
  std::optional<platform::TextArena::Room> room;
  std::unique_ptr<std::uint32_t[]> heap;

  // The line numbered `i`; in an ordered block `at` tells where it starts
  // (where the line before it in its group ends).
  std::string_view line(std::size_t i, const char* at) const noexcept {
    if (offsets != nullptr) at = base + offsets[i];
    if (lengths[i] != LONG_LINE) return {at, lengths[i]};
    return long_line(at);
  }
  std::string_view long_line(const char* start) const noexcept;
};

// A stretch of one group's lines that lie one after another in a block.
struct Run {
  const LineBlock* block;
  std::uint32_t first;  // in the block's lines
  std::uint32_t count;
  std::uint32_t next;    // the group's next run; NO_RUN after its last
  std::uint32_t offset;  // in an ordered block: where its first line starts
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
    std::string_view operator*() const noexcept {
      if (*length_ != LONG_LINE) return {at_, *length_};
      return block_->long_line(at_);
    }
    Iterator& operator++() noexcept {
      const std::uint32_t length = *length_;
      if (++length_ == run_end_) {
        if (next_ == NO_RUN) return *this = Iterator();
        enter(next_);
        return *this;
      }
      // A long line is never in an ordered block.
      at_ = offset_ != nullptr ? block_->base + *++offset_ : at_ + length;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
      return a.length_ == b.length_;
    }

   private:
    friend class LineList;
    void enter(std::uint32_t run) noexcept;

    const RunStore* runs_ = nullptr;
    const LineBlock* block_ = nullptr;
    const std::uint32_t* length_ = nullptr;  // null at the end
    const std::uint32_t* run_end_ = nullptr;
    const std::uint32_t* offset_ = nullptr;  // null in an ordered block
    const char* at_ = nullptr;               // where the line starts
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
