// The groups of one block of a file while it is scanned: the key of each
// line, known by its prefix, and a small table of the block's own that
// numbers the groups. Called once per line, so what it does per line is
// inline here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/sage/group_key.hpp"
#include "formats/sage/hash_slots.hpp"
#include "formats/sage/line_key.hpp"
#include "formats/sage/siphash.hpp"

namespace converter::formats::sage {

// The hash of a prefix not held as words.
std::uint32_t block_hash_of_other(const Prefix& p, const HashKey& key) noexcept;

// The hash of a prefix in a block's table: a mix of a few multiplications,
// seeded with the process's random key so that which prefixes share a slot
// differs from run to run. It is chosen for speed and scatters real keys
// well, but it is no keyed hash: the GroupMap, which holds every group of
// the run, hashes with SipHash.
inline std::uint32_t block_hash(const Prefix& p, const HashKey& key) noexcept {
  if (p.words.held()) {
    // Short keys, the usual case: two products, quick to make.
    std::uint64_t h = (p.words.low ^ key.k0) * 0x9E3779B97F4A7C15ULL;
    h = ((h ^ (h >> 32)) ^ p.words.high ^ key.k1) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::uint32_t>(h >> 32);
  }
  return block_hash_of_other(p, key);
}

// The groups of one block, numbered in the order they first appear: open
// addressing with linear probing, at most a quarter of the slots used.
class BlockGroupTable {
 public:
  // Empty again, for the next block.
  void clear() noexcept;
  // The number of the prefix's group, created with `key` when new. Throws
  // std::bad_alloc.
  [[gnu::always_inline]] std::uint32_t of(const Prefix& prefix, const GroupKeyView& key) {
    if (last_ < words_.size() && is(last_, prefix)) return last_;
    return last_ = find_or_add(prefix, key);
  }

  std::size_t size() const noexcept { return keys_.size(); }
  const GroupKeyView& key(std::size_t group) const noexcept { return keys_[group]; }
  // The group's key as words (what GroupKeyView::words() makes of it).
  const KeyWords& words(std::size_t group) const noexcept { return words_[group]; }

 private:
  // A group whose prefix is not held as words.
  struct Other {
    std::uint32_t group;
    Prefix prefix;
  };

  bool is(std::uint32_t group, const Prefix& prefix) const noexcept {
    const KeyWords& w = words_[group];
    if (prefix.words.held()) return w == prefix.words;
    return !w.held() && is_other(group, prefix);
  }

  // Through the table; throws std::bad_alloc.
  [[gnu::always_inline]] std::uint32_t find_or_add(const Prefix& prefix, const GroupKeyView& key) {
    if (4 * (words_.size() + 1) > slots_.size()) grow();
    const std::uint32_t hash = block_hash(prefix, hash_key_);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
      const HashSlot slot = slots_[i];
      if (slot.group == 0) break;
      if (slot.hash == hash && is(slot.group - 1, prefix)) return slot.group - 1;
    }
    return add(i, hash, prefix, key);
  }
  // A new group in the free slot `i`; throws std::bad_alloc.
  std::uint32_t add(std::size_t i, std::uint32_t hash, const Prefix& prefix,
                    const GroupKeyView& key);
  void grow();  // twice the slots; throws std::bad_alloc
  // A rare prefix: long, or holding a NUL byte.
  bool is_other(std::uint32_t group, const Prefix& prefix) const noexcept;

  const HashKey& hash_key_ = process_hash_key();
  std::vector<KeyWords> words_;  // of each group, by number; zero for the others
  std::vector<Other> others_;    // by group number
  std::vector<GroupKeyView> keys_;
  std::vector<HashSlot> slots_;
  std::uint32_t last_ = 0;  // the group of the last line
};

}  // namespace converter::formats::sage
