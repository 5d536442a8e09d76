/*
 * Links each group's runs by number into a chain and walks it, entering one run after another;
 * room is reserved first, then a run is added to the store, and only then appended to its list.
 */
#include "formats/sage/line_list.hpp"

#include <cstring>

namespace converter::formats::sage {

std::string_view LineBlock::long_line(const char* start) const noexcept {
  const auto left = static_cast<std::size_t>(end - start);
  const void* feed = std::memchr(start, '\n', left);
  // Only the text's last line lacks a feed; a trailing carriage return then stays part of it.
  if (feed == nullptr) return {start, left};
  auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
  if (length > 0 && start[length - 1] == '\r') --length;
  return {start, length};
}

void RunStore::reserve(std::size_t more) {
  // Run numbers stay below NO_RUN.
  if (more >= NO_RUN - size_) throw std::bad_alloc();
  // 4096 runs fill one page, 4097 take two.
  const std::size_t pages = (size_ + more + PAGE - 1) / PAGE;
  if (pages <= pages_.size()) return;
  // Growing this vector moves only the pointers to pages, so references to runs stay valid.
  pages_.reserve(std::max(pages, 2 * pages_.size()));
  while (pages_.size() < pages) pages_.push_back(std::make_unique_for_overwrite<Run[]>(PAGE));
}

std::uint32_t RunStore::add(const Run& run) noexcept {
  const auto number = static_cast<std::uint32_t>(size_++);
  (*this)[number] = run;
  return number;
}

void LineList::append(RunStore& store, std::uint32_t number) noexcept {
  if (last_ == NO_RUN) {
    first_ = number;
  } else {
    store[last_].next = number;
  }
  last_ = number;
  size_ += store[number].count;
}

LineList::Iterator LineList::begin() const noexcept {
  Iterator it;
  if (size_ == 0) return it;
  it.runs_ = runs_;
  it.enter(first_);
  return it;
}

// A run needs at least one line, since operator++ looks for the run's end only after stepping.
void LineList::Iterator::enter(std::uint32_t number) noexcept {
  const Run& run = (*runs_)[number];
  block_ = run.block;
  length_ = block_->lengths + run.first;
  run_end_ = length_ + run.count;
  if (block_->offsets != nullptr) {
    offset_ = block_->offsets + run.first;
    at_ = block_->base + *offset_;
  } else {
    offset_ = nullptr;
    at_ = block_->base + run.offset;
  }
  next_ = run.next;
}

}  // namespace converter::formats::sage
