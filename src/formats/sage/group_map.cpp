#include "formats/sage/group_map.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "formats/sage/entry_lines.hpp"

namespace converter::formats::sage {

std::uint32_t* BlockPool::allocate(std::size_t words) {
  if (chunks_.empty() || chunks_.back().size - used_ < words) {
    // Small at first, so that a run with few lines takes little memory:
    // doubling up to CHUNK_WORDS, never shifted past that.
    const std::size_t doublings = std::min(chunks_.size(), CHUNK_DOUBLINGS);
    const std::size_t size = std::max(FIRST_CHUNK_WORDS << doublings, words);
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<std::uint32_t[]>(size), size});
    used_ = 0;
  }
  std::uint32_t* block = chunks_.back().words.get() + used_;
  used_ += words;
  return block;
}

void BlockPool::rollback(const Mark& mark) noexcept {
  if (mark.chunks < chunks_.size()) chunks_.resize(mark.chunks);
  used_ = mark.used;
}

namespace {

std::uint32_t* next_block(const std::uint32_t* block) noexcept {
  std::uint32_t* next = nullptr;
  std::memcpy(&next, block, sizeof next);
  return next;
}

void set_next_block(std::uint32_t* block, std::uint32_t* next) noexcept {
  std::memcpy(block, &next, sizeof next);
}

}  // namespace

std::size_t LineList::block_capacity(std::size_t block) noexcept {
  // 16, 32, 64, ... up to 16384 words (64 KiB) a block: an even number, so
  // that a pair never straddles two blocks.
  return std::size_t{16} << std::min<std::size_t>(block, 10);
}

void LineList::push_pair(BlockPool& pool, std::uint32_t first, std::uint32_t second) {
  if (blocks_ == 0 || tail_ == block_capacity(blocks_ - 1)) {
    std::uint32_t* block = pool.allocate(HEADER + block_capacity(blocks_));
    set_next_block(block, nullptr);
    if (blocks_ == 0) {
      first_ = block;
    } else {
      set_next_block(last_, block);
    }
    last_ = block;
    ++blocks_;
    tail_ = 0;
  }
  std::uint32_t* at = last_ + HEADER + tail_;
  at[0] = first;
  at[1] = second;
  tail_ += 2;
}

void LineList::push_back(BlockPool& pool, std::uint32_t segment, std::uint32_t offset,
                         std::size_t length) {
  if (segment != last_segment_) {
    push_pair(pool, SEGMENT_MARK, segment);
    last_segment_ = segment;
  }
  push_pair(pool, offset, length < LONG_LINE ? static_cast<std::uint32_t>(length) : LONG_LINE);
  ++size_;
}

void LineList::rollback(const Mark& mark) noexcept {
  size_ = mark.size;
  last_ = mark.last;
  blocks_ = mark.blocks;
  tail_ = mark.tail;
  last_segment_ = mark.last_segment;
  if (blocks_ == 0) first_ = nullptr;
}

LineList::Iterator LineList::begin() const noexcept {
  Iterator it;
  if (size_ == 0) return it;
  it.segments_ = segments_;
  it.block_ = first_;
  it.remaining_ = size_;
  it.settle();
  return it;
}

void LineList::Iterator::take(std::uint32_t& first, std::uint32_t& second) noexcept {
  const std::uint32_t* at = block_ + HEADER + index_;
  first = at[0];
  second = at[1];
  index_ += 2;
  if (index_ == block_capacity(number_)) {
    block_ = next_block(block_);
    ++number_;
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
  return (*segments_)[segment_].begin + offset_;
}

std::string_view LineList::Iterator::operator*() const noexcept {
  const char* start = data();
  if (length_ != LONG_LINE) return {start, length_};
  const Segment& segment = (*segments_)[segment_];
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

namespace {

std::uint32_t hash_of(const GroupKeyView& key) {
  // The low half; the table never has more than 2^32 slots.
  return static_cast<std::uint32_t>(GroupKeyHash()(key));
}

}  // namespace

std::size_t GroupMap::probe(const GroupKeyView& key, std::uint32_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot slot = slots_[i];
    if (slot.group == 0) return i;
    if (slot.hash == hash && GroupKeyEqual()(groups_[slot.group - 1].key, key)) return i;
  }
}

void GroupMap::grow() {
  const std::size_t size = slots_.empty() ? 16 : 2 * slots_.size();
  if (size > std::size_t{1} << 32) throw std::bad_alloc();
  std::vector<Slot> grown(size, Slot{0, 0});
  const std::size_t mask = size - 1;
  // In the order the groups were created, as if each had been added to this
  // table in turn, so that emptying the newest group's slot always leaves
  // the table as it was before that group came.
  std::uint32_t group = 0;
  for (const Group& g : groups_) {
    const std::uint32_t hash = hash_of(GroupKeyEqual::view(g.key));
    std::size_t i = hash & mask;
    while (grown[i].group != 0) i = (i + 1) & mask;
    grown[i] = Slot{hash, ++group};
  }
  slots_ = std::move(grown);
}

void GroupMap::remove_last_group() noexcept {
  // The newest group took the first free slot on its way, and no other
  // group's way passes that slot (see grow()): emptying it is enough.
  const auto group = static_cast<std::uint32_t>(groups_.size());
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash_of(GroupKeyEqual::view(groups_.back().key)) & mask;
  while (slots_[i].group != group) i = (i + 1) & mask;
  slots_[i] = Slot{0, 0};
  groups_.pop_back();
}

const LineList* GroupMap::find(const GroupKey& key) const {
  if (slots_.empty()) return nullptr;
  const GroupKeyView view = GroupKeyEqual::view(key);
  const Slot slot = slots_[probe(view, hash_of(view))];
  return slot.group == 0 ? nullptr : &groups_[slot.group - 1].lines;
}

std::expected<GroupMap::Batch, platform::IoError> GroupMap::begin_text(std::string_view text) {
  const std::size_t before = segments_.size();
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  if (!segments_.empty() && segments_.back().shared) {
    const auto base = reinterpret_cast<std::uintptr_t>(segments_.back().begin);
    if (start >= base && start - base < SEGMENT_SPAN &&
        text.size() < SEGMENT_SPAN - (start - base)) {
      return Batch(*this, base, before - 1, before);
    }
  }
  const std::size_t needed = text.size() / SEGMENT_SPAN + 1;
  if (before + needed >= LineList::NO_SEGMENT) {
    return std::unexpected(platform::IoError::out_of_memory());
  }
  try {
    // Grown the way push_back grows it, so that many small files cost no
    // more than one large one.
    if (segments_.capacity() < before + needed) {
      segments_.reserve(std::max(2 * segments_.capacity(), before + needed));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(platform::IoError::out_of_memory());
  }
  const bool shared = needed == 1;
  for (std::size_t offset = 0; offset < text.size() || offset == 0; offset += SEGMENT_SPAN) {
    segments_.push_back(Segment{text.data() + offset, text.data() + text.size(), shared});
  }
  return Batch(*this, start, before, before);
}

GroupMap::Batch::Batch(GroupMap& map, std::uintptr_t base, std::size_t first_segment,
                       std::size_t segments_before) noexcept
    : map_(&map),
      base_(base),
      first_segment_(first_segment),
      segments_before_(segments_before),
      groups_before_(map.groups_.size()),
      pool_before_(map.pool_.mark()),
      number_(++map.batches_) {}

GroupMap::Batch::Batch(Batch&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      base_(other.base_),
      first_segment_(other.first_segment_),
      segments_before_(other.segments_before_),
      groups_before_(other.groups_before_),
      pool_before_(other.pool_before_),
      added_(other.added_),
      next_recent_(other.next_recent_),
      waiting_count_(other.waiting_count_),
      number_(other.number_),
      touched_(std::move(other.touched_)) {
  std::copy(std::begin(other.recent_), std::end(other.recent_), std::begin(recent_));
  std::copy(std::begin(other.waiting_), std::end(other.waiting_), std::begin(waiting_));
}

GroupMap::Batch::~Batch() {
  if (map_ != nullptr) roll_back();
}

LineList* GroupMap::Batch::recent_list(const GroupKeyView& key) const noexcept {
  for (const Recent& r : recent_) {
    if (r.list != nullptr && r.key == key) return r.list;
  }
  return nullptr;
}

LineList& GroupMap::Batch::list_of(const GroupKeyView& key, std::uint32_t hash, bool hashed) {
  if (!hashed) {
    if (LineList* list = recent_list(key)) return *list;
    hash = hash_of(key);
  }
  GroupMap& map = *map_;
  if (map.slots_.empty()) map.grow();
  std::size_t slot = map.probe(key, hash);
  if (map.slots_[slot].group == 0) {
    if (map.groups_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
      throw std::bad_alloc();
    }
    if (2 * (map.groups_.size() + 1) > map.slots_.size()) {
      map.grow();
      slot = map.probe(key, hash);
    }
    map.groups_.push_back(Group{
        GroupKey{std::string(key.mandantennummer), std::string(key.monat), std::string(key.jahr)},
        LineList(&map.segments_)});
    map.slots_[slot] = Slot{hash, static_cast<std::uint32_t>(map.groups_.size())};
  }
  LineList& list = map.groups_[map.slots_[slot].group - 1].lines;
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

void GroupMap::Batch::add_waiting() {
  const std::size_t count = std::exchange(waiting_count_, 0);
  const GroupMap& map = *map_;
  GroupKeyView keys[AHEAD];
  std::uint32_t hashes[AHEAD];
  bool hashed[AHEAD];
  const Group* groups[AHEAD] = {};
  // The first three loops only fetch into the cache: the slot, then the
  // group it names, then where that group's list grows. What they read may
  // be out of date when the line is added (a group created by a line
  // before it, a table grown since), which costs a miss, nothing more.
  const std::size_t mask = map.slots_.size() - 1;  // waiting needs groups, so slots
  for (std::size_t i = 0; i < count; ++i) {
    keys[i] = GroupKeyView::from_line(waiting_[i]);
    // A line of one of the last groups needs neither the hash nor the table.
    hashed[i] = recent_list(keys[i]) == nullptr;
    hashes[i] = hashed[i] ? hash_of(keys[i]) : 0;
    if (hashed[i]) __builtin_prefetch(&map.slots_[hashes[i] & mask]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!hashed[i]) continue;
    const Slot slot = map.slots_[hashes[i] & mask];
    if (slot.group == 0 || slot.hash != hashes[i]) continue;
    groups[i] = &map.groups_[slot.group - 1];
    // Every cache line of the group: the key's three fields and the list.
    const char* group = reinterpret_cast<const char*>(groups[i]);
    for (std::size_t at = 0; at < sizeof(Group); at += 64) __builtin_prefetch(group + at);
    __builtin_prefetch(group + sizeof(Group) - 1);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (groups[i] == nullptr) continue;
    if (const void* tail = groups[i]->lines.tail()) __builtin_prefetch(tail, 1);
  }
  for (std::size_t i = 0; i < count; ++i) add_now(waiting_[i], keys[i], hashes[i], hashed[i]);
}

void GroupMap::Batch::add_now(std::string_view line, const GroupKeyView& key, std::uint32_t hash,
                              bool hashed) {
  LineList& list = list_of(key, hash, hashed);
  const std::uintptr_t position = reinterpret_cast<std::uintptr_t>(line.data()) - base_;
  list.push_back(map_->pool_, static_cast<std::uint32_t>(first_segment_ + position / SEGMENT_SPAN),
                 static_cast<std::uint32_t>(position % SEGMENT_SPAN), line.size());
  ++added_;
}

void GroupMap::Batch::roll_back() noexcept {
  // Newest first, so that each list ends at its mark from before the text.
  for (auto it = touched_.rbegin(); it != touched_.rend(); ++it) it->first->rollback(it->second);
  map_->pool_.rollback(pool_before_);
  // Groups this text created are empty again and the newest ones.
  while (map_->groups_.size() > groups_before_) map_->remove_last_group();
  map_->segments_.resize(segments_before_);
}

std::expected<std::size_t, platform::IoError> GroupMap::add_text(std::string_view text) {
  auto batch = begin_text(text);
  if (!batch) return std::unexpected(std::move(batch.error()));
  try {
    LineCursor cursor(text);
    std::string_view line;
    while (cursor.next(line)) batch->add(line);
    batch->finish();
  } catch (const std::bad_alloc&) {
    return std::unexpected(platform::IoError::out_of_memory());
  }
  batch->commit();
  return batch->added();
}

}  // namespace converter::formats::sage
