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

// A line's length word: its length, at most LINE_SIZE (LONG_LINE for a
// longer line, which is then found again when it is read); in a block whose
// lines lie one after another (see LineBlock), the top two bits hold how
// many bytes of line end follow it before the next line of its run.
inline constexpr std::uint32_t LONG_LINE = 0xFFFFFFFF;
inline constexpr unsigned LINE_END_SHIFT = 30;
inline constexpr std::uint32_t LINE_SIZE = (std::uint32_t{1} << LINE_END_SHIFT) - 1;

inline std::size_t line_size(std::uint32_t word) noexcept { return word & LINE_SIZE; }
// From a line's start to the next line of its run, in such a block.
inline std::size_t line_step(std::uint32_t word) noexcept {
  return (word & LINE_SIZE) + (word >> LINE_END_SHIFT);
}

// The lines of a stretch of one file's text, at most BLOCK_SPAN bytes of it
// (a file larger than that has several blocks), in runs of one group's
// lines. A line runs to the next line feed or the end of the text; a
// carriage return right before that line feed is not part of it.
//
// Each line's length word is kept, and where the line starts in the block's
// text; or, where the lines lie one after another within each run, only the
// length word, which halves what the lines take: in a block whose lines came
// in long runs of their group, the text as it is, each line followed by its
// line end; in an ordered block, whose text was reordered (see
// scan_and_reorder), one run per group, without line ends. Each run starts
// at its `offset`.
struct LineBlock {
  static constexpr std::size_t BLOCK_SPAN = std::size_t{1} << 31;

  const char* base = nullptr;        // lines start at base + offset
  const char* end = nullptr;         // the end of the file's text
  std::uint32_t* lengths = nullptr;  // `count` of them, kept in `room` or `heap`
  std::uint32_t* offsets = nullptr;  // as many, after them; or null
  std::size_t count = 0;
  // A room of the text arena, committed when the file is accepted (given
  // back with the block otherwise), or the heap's.
  std::optional<platform::TextArena::Reservation> room;
  std::unique_ptr<std::uint32_t[]> heap;

  // The line numbered `i`; in a block without offsets `at` tells where it
  // starts (the run's offset, or the step after the line before it).
  std::string_view line(std::size_t i, const char* at) const noexcept {
    if (offsets != nullptr) at = base + offsets[i];
    if (lengths[i] != LONG_LINE) return {at, line_size(lengths[i])};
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
  std::uint32_t offset;  // in a block without offsets: where its first line starts
};

inline constexpr std::uint32_t NO_RUN = 0xFFFFFFFF;

// Every run, numbered in the order they were added; runs never move.
class RunStore {
 public:
  // Reservation for `more` runs beyond those added, so that as many add() calls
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
      if (*length_ != LONG_LINE) return {at_, line_size(*length_)};
      return block_->long_line(at_);
    }
    Iterator& operator++() noexcept {
      const std::uint32_t length = *length_;
      if (++length_ == run_end_) {
        if (next_ == NO_RUN) return *this = Iterator();
        enter(next_);
        return *this;
      }
      // A long line is never in a block without offsets.
      at_ = offset_ != nullptr ? block_->base + *++offset_ : at_ + line_step(length);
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
    const std::uint32_t* offset_ = nullptr;  // null in a block without offsets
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
