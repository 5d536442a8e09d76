#include "formats/sage/group_map.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/sage/entry_lines.hpp"

namespace converter::formats::sage {

std::size_t LineList::block_capacity(std::size_t block) noexcept {
  // 16, 32, 64, ... up to 16384 words (64 KiB) a block: an even number, so
  // that a pair never straddles two blocks.
  return std::size_t{16} << std::min<std::size_t>(block, 10);
}

void LineList::push_pair(std::uint32_t first, std::uint32_t second) {
  if (blocks_.empty() || tail_ == block_capacity(blocks_.size() - 1)) {
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(
        std::make_unique_for_overwrite<std::uint32_t[]>(block_capacity(blocks_.size())));
    tail_ = 0;
  }
  std::uint32_t* at = blocks_.back().get() + tail_;
  at[0] = first;
  at[1] = second;
  tail_ += 2;
  words_ += 2;
}

void LineList::push_back(std::uint32_t segment, std::uint32_t offset, std::size_t length) {
  if (segment != last_segment_) {
    push_pair(SEGMENT_MARK, segment);
    last_segment_ = segment;
  }
  push_pair(offset, length < LONG_LINE ? static_cast<std::uint32_t>(length) : LONG_LINE);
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

void LineList::Iterator::take(std::uint32_t& first, std::uint32_t& second) noexcept {
  const std::uint32_t* at = list_->blocks_[block_].get() + index_;
  first = at[0];
  second = at[1];
  index_ += 2;
  if (index_ == block_capacity(block_)) {
    ++block_;
    index_ = 0;
  }
}

void LineList::Iterator::settle() noexcept {
  std::uint32_t first = 0, second = 0;
  take(first, second);
  while (first == SEGMENT_MARK) {
    segment_ = second;
    take(first, second);
  }
  offset_ = first;
  length_ = second;
}

const char* LineList::Iterator::data() const noexcept {
  return (*list_->segments_)[segment_].begin + offset_;
}

std::string_view LineList::Iterator::operator*() const noexcept {
  const char* start = data();
  if (length_ != LONG_LINE) return {start, length_};
  const Segment& segment = (*list_->segments_)[segment_];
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

namespace {

// Offsets stay below 2^31, clear of the segment mark.
constexpr std::size_t SEGMENT_SPAN = std::size_t{1} << 31;

}  // namespace

std::expected<GroupMap::Batch, platform::IoError> GroupMap::begin_text(std::string_view text) {
  const std::size_t first = segments_.size();
  const std::size_t needed = text.size() / SEGMENT_SPAN + 1;
  if (first + needed >= LineList::NO_SEGMENT) {
    return std::unexpected(platform::IoError::out_of_memory());
  }
  try {
    // Grown the way push_back grows it, so that many small files cost no
    // more than one large one.
    if (segments_.capacity() < first + needed) {
      segments_.reserve(std::max(2 * segments_.capacity(), first + needed));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(platform::IoError::out_of_memory());
  }
  for (std::size_t start = 0; start < text.size() || start == 0; start += SEGMENT_SPAN) {
    segments_.push_back(Segment{text.data() + start, text.data() + text.size()});
  }
  return Batch(*this, text.data(), first);
}

GroupMap::Batch::Batch(GroupMap& map, const char* text, std::size_t first_segment) noexcept
    : map_(&map), text_(text), first_segment_(first_segment), number_(++map.batches_) {}

GroupMap::Batch::Batch(Batch&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      text_(other.text_),
      first_segment_(other.first_segment_),
      added_(other.added_),
      created_(other.created_),
      next_recent_(other.next_recent_),
      number_(other.number_),
      touched_(std::move(other.touched_)) {
  std::copy(std::begin(other.recent_), std::end(other.recent_), std::begin(recent_));
}

GroupMap::Batch::~Batch() {
  if (map_ != nullptr) roll_back();
}

LineList& GroupMap::Batch::list_of(std::string_view line) {
  const GroupKeyView key = GroupKeyView::from_line(line);
  for (const Recent& r : recent_) {
    if (r.list != nullptr && r.key == key) return *r.list;
  }
  Table& table = map_->table_;
  auto it = table.find(key);
  if (it == table.end()) {
    it = table
             .emplace(GroupKey{std::string(key.mandantennummer), std::string(key.monat),
                               std::string(key.jahr)},
                      LineList(&map_->segments_))
             .first;
    created_ = true;
  }
  LineList& list = it->second;
  if (list.first_in(number_)) {
    try {
      touched_.emplace_back(&list, list.mark());
    } catch (...) {
      list.first_in(0);  // not journaled: asked again next time
      throw;
    }
  }
  recent_[next_recent_] = Recent{key, &list};
  next_recent_ = (next_recent_ + 1) % RECENT;
  return list;
}

void GroupMap::Batch::add(std::string_view line) {
  LineList& list = list_of(line);
  const auto position = static_cast<std::size_t>(line.data() - text_);
  list.push_back(static_cast<std::uint32_t>(first_segment_ + position / SEGMENT_SPAN),
                 static_cast<std::uint32_t>(position % SEGMENT_SPAN), line.size());
  ++added_;
}

void GroupMap::Batch::roll_back() noexcept {
  // Newest first, so that each list ends at its mark from before the text.
  for (auto it = touched_.rbegin(); it != touched_.rend(); ++it) it->first->rollback(it->second);
  // Groups this text created are empty again; a list is never empty otherwise.
  Table& table = map_->table_;
  if (created_) {
    for (auto it = table.begin(); it != table.end();) {
      it = it->second.empty() ? table.erase(it) : std::next(it);
    }
  }
  map_->segments_.resize(first_segment_);
}

std::expected<std::size_t, platform::IoError> GroupMap::add_text(std::string_view text) {
  auto batch = begin_text(text);
  if (!batch) return std::unexpected(std::move(batch.error()));
  try {
    LineCursor cursor(text);
    std::string_view line;
    while (cursor.next(line)) batch->add(line);
  } catch (const std::bad_alloc&) {
    return std::unexpected(platform::IoError::out_of_memory());
  }
  batch->commit();
  return batch->added();
}

}  // namespace converter::formats::sage
