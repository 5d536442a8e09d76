#include "formats/sage/block_groups.hpp"

#include <algorithm>
#include <cstring>

namespace converter::formats::sage {
namespace {

// The slots a table starts with, and the most it keeps for the next block
// (a block of more groups gives its slots back).
constexpr std::size_t FIRST_SLOTS = 64;
constexpr std::size_t SLOTS_KEPT = 4096;

// Mixes two words into one in which every bit depends on all of theirs.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 31;
  h *= 0x94D049BB133111EBULL;
  return h ^ (h >> 29);
}

}  // namespace

std::uint32_t block_hash_of_other(const Prefix& p, const HashKey& key) noexcept {
  std::uint64_t h = key.k0 ^ p.size;
  std::size_t at = 0;
  for (; at + 8 <= p.size; at += 8) {
    std::uint64_t w;
    std::memcpy(&w, p.data + at, 8);
    h = fold(h ^ w, key.k1 | 1);
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p.data + at, p.size - at);
  return static_cast<std::uint32_t>(fold(h ^ w, key.k1 | 1));
}

void BlockGroupTable::clear() noexcept {
  words_.clear();
  others_.clear();
  keys_.clear();
  if (slots_.size() > SLOTS_KEPT) {
    slots_ = {};  // a file of many groups: the next ones are smaller
  } else {
    std::fill(slots_.begin(), slots_.end(), HashSlot{0, 0});
  }
  last_ = 0;
}

std::uint32_t BlockGroupTable::add(std::size_t i, std::uint32_t hash, const Prefix& prefix,
                                   const GroupKeyView& key) {
  // A push that fails ends the scan; the table is cleared before the next.
  words_.push_back(prefix.words);
  if (!prefix.words.held()) {
    others_.push_back(Other{static_cast<std::uint32_t>(words_.size() - 1), prefix});
  }
  keys_.push_back(key);
  slots_[i] = HashSlot{hash, static_cast<std::uint32_t>(words_.size())};
  return static_cast<std::uint32_t>(words_.size() - 1);
}

void BlockGroupTable::grow() {
  slots_ = grown_slots(slots_, slots_.empty() ? FIRST_SLOTS : 2 * slots_.size());
}

bool BlockGroupTable::is_other(std::uint32_t group, const Prefix& prefix) const noexcept {
  const auto other = std::lower_bound(others_.begin(), others_.end(), group,
                                      [](const Other& o, std::uint32_t g) { return o.group < g; });
  return other != others_.end() && other->group == group && other->prefix.size == prefix.size &&
         std::memcmp(other->prefix.data, prefix.data, prefix.size) == 0;
}

}  // namespace converter::formats::sage
