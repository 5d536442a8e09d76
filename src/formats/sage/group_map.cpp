#include "formats/sage/group_map.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "formats/sage/file_scan.hpp"

namespace converter::formats::sage {
namespace {

// The table's first slots.
constexpr std::size_t FIRST_SLOTS = 16;

std::uint32_t map_hash(const GroupKeyView& key) noexcept {
  // The low half; the table never has more than 2^32 slots.
  return static_cast<std::uint32_t>(GroupKeyHash()(key));
}

// Capacity for `size` elements, doubling, so that many small additions cost
// no more than one large one.
template <class T>
void reserve_doubling(std::vector<T>& v, std::size_t size) {
  if (v.capacity() < size) v.reserve(std::max(size, 2 * v.capacity()));
}

}  // namespace

std::size_t GroupMap::probe(const GroupKeyView& key, const KeyWords& words,
                            std::uint32_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const HashSlot slot = slots_[i];
    if (slot.group == 0) return i;
    if (slot.hash != hash) continue;
    // Keys held as words are told apart by them alone, without reading the
    // text the key's fields lie in.
    const KeyWords& held = words_[slot.group - 1];
    if (words.held() ? held == words : !held.held() && groups_[slot.group - 1].key == key) {
      return i;
    }
  }
}

const LineList* GroupMap::find(const GroupKeyView& key) const noexcept {
  if (slots_.empty()) return nullptr;
  const HashSlot slot = slots_[probe(key, key.words(), map_hash(key))];
  return slot.group == 0 ? nullptr : &groups_[slot.group - 1].lines;
}

void GroupMap::make_room(std::size_t more) {
  if (more >= std::numeric_limits<std::uint32_t>::max() - groups_.size()) throw std::bad_alloc();
  const std::size_t groups = groups_.size() + more;
  std::size_t size = slots_.empty() ? FIRST_SLOTS : slots_.size();
  while (2 * groups > size) size *= 2;
  if (size > std::size_t{1} << 32) throw std::bad_alloc();
  if (size > slots_.size()) slots_ = grown_slots(slots_, size);
  reserve_doubling(groups_, groups);
  reserve_doubling(words_, groups);
  runs_.reserve(more);
  reserve_doubling(blocks_, blocks_.size() + 1);
}

std::expected<std::size_t, platform::IoError> GroupMap::add(FileScan&& file) noexcept {
  const std::size_t more = file.groups.size();
  try {
    make_room(more);
  } catch (const std::bad_alloc&) {
    return std::unexpected(platform::IoError::out_of_memory());
  }
  // Nothing below can fail: the table, the groups and the runs have room.
  for (const BlockGroup& g : file.groups) {
    const std::uint32_t hash = map_hash(g.key);
    const std::size_t slot = probe(g.key, g.words, hash);
    if (slots_[slot].group == 0) {
      groups_.push_back(Group{g.key, LineList(&runs_)});
      words_.push_back(g.words);
      slots_[slot] = HashSlot{hash, static_cast<std::uint32_t>(groups_.size())};
    }
    // The blocks stay in place when their vector moves into blocks_.
    const std::uint32_t number =
        runs_.add(Run{&file.blocks[g.block], g.first, g.count, NO_RUN, g.offset});
    groups_[slots_[slot].group - 1].lines.append(runs_, number);
  }
  // The lines' rooms stay with the map.
  for (LineBlock& block : file.blocks) {
    if (block.room) block.room->commit();
  }
  blocks_.push_back(std::move(file.blocks));
  return file.line_count;
}

}  // namespace converter::formats::sage
