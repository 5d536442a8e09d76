#include "formats/sage/group_map.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/sage/entry_lines.hpp"

namespace converter::formats::sage {

std::size_t LineList::block_capacity(std::size_t block) noexcept {
  // 16, 32, 64, ... up to 16384 words (64 KiB) a block.
  return std::size_t{16} << std::min<std::size_t>(block, 10);
}

void LineList::push_word(std::uint32_t word) {
  if (blocks_.empty() || tail_ == block_capacity(blocks_.size() - 1)) {
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(
        std::make_unique_for_overwrite<std::uint32_t[]>(block_capacity(blocks_.size())));
    tail_ = 0;
  }
  blocks_.back()[tail_++] = word;
  ++words_;
}

void LineList::push_back(std::uint32_t segment, std::uint32_t offset) {
  if (segment != last_segment_) {
    push_word(SEGMENT_MARK);
    push_word(segment);
    last_segment_ = segment;
  }
  push_word(offset);
  ++size_;
}

void LineList::rollback(const Mark& mark) noexcept {
  std::size_t blocks = 0;
  std::size_t before_last = 0;
  std::size_t capacity = 0;
  while (capacity < mark.words) {
    before_last = capacity;
    capacity += block_capacity(blocks++);
  }
  if (blocks < blocks_.size()) blocks_.resize(blocks);
  size_ = mark.size;
  words_ = mark.words;
  tail_ = words_ - before_last;
  last_segment_ = mark.last_segment;
}

LineList::Iterator LineList::begin() const noexcept {
  Iterator it;
  if (size_ == 0) return it;
  it.list_ = this;
  it.remaining_ = size_;
  it.settle();
  return it;
}

std::uint32_t LineList::Iterator::take() noexcept {
  const std::uint32_t word = list_->blocks_[block_][index_];
  if (++index_ == block_capacity(block_)) {
    ++block_;
    index_ = 0;
  }
  return word;
}

void LineList::Iterator::settle() noexcept {
  std::uint32_t word = take();
  while (word == SEGMENT_MARK) {
    segment_ = take();
    word = take();
  }
  offset_ = word;
}

std::string_view LineList::Iterator::operator*() const noexcept {
  const Segment& segment = (*list_->segments_)[segment_];
  const char* start = segment.begin + offset_;
  const std::size_t left = static_cast<std::size_t>(segment.end - start);
  const void* feed = std::memchr(start, '\n', left);
  if (feed == nullptr) return {start, left};
  std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
  if (length > 0 && start[length - 1] == '\r') --length;
  return {start, length};
}

LineList::Iterator& LineList::Iterator::operator++() noexcept {
  if (--remaining_ == 0) return *this = Iterator();
  settle();
  return *this;
}

const LineList* GroupMap::find(const GroupKey& key) const {
  const auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

std::expected<std::size_t, platform::IoError> GroupMap::add_text(std::string_view text) {
  if (text.empty()) return 0;
  Journal journal{segments_.size(), {}};
  std::size_t added = 0;
  bool complete = false;
  try {
    complete = add_lines(text, journal, added);
  } catch (const std::bad_alloc&) {
    // A block, a node or a journal entry could not be had.
  }
  if (!complete) {
    roll_back(journal);
    return std::unexpected(platform::IoError::out_of_memory());
  }
  return added;
}

bool GroupMap::add_lines(std::string_view text, Journal& journal, std::size_t& added) {
  // Offsets stay below 2^31, clear of the segment mark.
  constexpr std::size_t SEGMENT_SPAN = std::size_t{1} << 31;
  const std::size_t first_segment = segments_.size();
  if (first_segment + text.size() / SEGMENT_SPAN + 1 >= LineList::NO_SEGMENT) return false;
  for (std::size_t start = 0; start < text.size(); start += SEGMENT_SPAN) {
    segments_.push_back(Segment{text.data() + start, text.data() + text.size()});
  }

  LineCursor cursor(text);
  std::string_view line;
  LineList* current = nullptr;
  GroupKeyView current_key;
  while (cursor.next(line)) {
    const GroupKeyView key = GroupKeyView::from_line(line);
    if (current == nullptr || !(key == current_key)) {
      auto it = table_.find(key);
      if (it == table_.end()) {
        it = table_
                 .emplace(GroupKey{std::string(key.mandantennummer), std::string(key.monat),
                                   std::string(key.jahr)},
                          LineList(&segments_))
                 .first;
      }
      current = &it->second;
      current_key = key;
      journal.touched.try_emplace(current, current->mark());
    }
    const auto position = static_cast<std::size_t>(line.data() - text.data());
    current->push_back(static_cast<std::uint32_t>(first_segment + position / SEGMENT_SPAN),
                       static_cast<std::uint32_t>(position % SEGMENT_SPAN));
    ++added;
  }
  return true;
}

void GroupMap::roll_back(Journal& journal) noexcept {
  for (auto& [list, mark] : journal.touched) list->rollback(mark);
  // Groups this text created are empty again; a list is never empty otherwise.
  for (auto it = table_.begin(); it != table_.end();) {
    it = it->second.empty() ? table_.erase(it) : std::next(it);
  }
  segments_.resize(journal.segments_before);
}

}  // namespace converter::formats::sage
