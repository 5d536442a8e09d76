// The groups of one block of a file while it is scanned: the key of each
// line, known by its prefix, and a small table of the block's own that
// numbers the groups. Called once per line, so what it does per line is
// inline here.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/sage/group_key.hpp"
#include "formats/sage/hash_slots.hpp"
#include "formats/sage/siphash.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace converter::formats::sage {

// A key's identity: the line up to the end of its third field (the fields
// hold no ";", so the prefix tells them apart). A prefix of at most sixteen
// bytes without a NUL byte, the usual case, is also held as two words, zero
// past its end, which alone then tell it from any other such prefix.
struct Prefix {
  KeyWords words;
  const char* data = nullptr;
  std::uint32_t size = 0;
};

// A line that begins with the entry-line pattern ("12345;3;2024;"), the
// usual case: its key and prefix, read from one load of sixteen bytes; false
// when the line begins otherwise, or too near the end of the text (`limit`)
// to load them.
inline bool quick_key(const char* s, const char* e, const char* limit, GroupKeyView& key,
                      Prefix& prefix) noexcept {
#if defined(__SSE2__)
  if (limit - s < 16) return false;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const auto semis =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(';'))));
  const auto digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
      _mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)))));
  const unsigned second_on = semis & (semis - 1);
  const unsigned third_on = second_on & (second_on - 1);
  if (third_on == 0) return false;
  const auto first = static_cast<unsigned>(std::countr_zero(semis));
  const auto second = static_cast<unsigned>(std::countr_zero(second_on));
  const auto third = static_cast<unsigned>(std::countr_zero(third_on));
  // Digits before the first ";", one or two before the second, four before
  // the third, which must lie within the line.
  const unsigned before_third = (1u << third) - 1;
  if (first == 0 || second - first - 2 > 1 || third - second != 5 ||
      ((digits | semis) & before_third) != before_third ||
      static_cast<std::size_t>(e - s) <= third) {
    return false;
  }
  key = {{s, first}, {s + first + 1, second - first - 1}, {s + second + 1, 4}};
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i kept =
      _mm_and_si128(v, _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(third)), index));
  prefix.words.low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(kept));
  prefix.words.high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(kept, kept)));
  prefix.data = s;
  prefix.size = third;
  return true;
#else
  (void)s, (void)e, (void)limit, (void)key, (void)prefix;
  return false;
#endif
}

// The hash of a prefix not held as words.
std::uint32_t hash_of_other(const Prefix& p, const HashKey& key) noexcept;

// A keyed hash, so that crafted keys cannot make the table slow.
inline std::uint32_t hash_of(const Prefix& p, const HashKey& key) noexcept {
  if (p.words.held()) {
    // Short keys, the usual case: two products, quick to make.
    std::uint64_t h = (p.words.low ^ key.k0) * 0x9E3779B97F4A7C15ULL;
    h = ((h ^ (h >> 32)) ^ p.words.high ^ key.k1) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::uint32_t>(h >> 32);
  }
  return hash_of_other(p, key);
}

// The groups of one block, numbered in the order they first appear: open
// addressing with linear probing, at most a quarter of the slots used.
class BlockGroups {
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
    const std::uint32_t hash = hash_of(prefix, hash_key_);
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
