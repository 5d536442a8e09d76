// The key of a line as the scan takes it: the quick key, read from the
// line's first sixteen bytes when they begin with the entry-line pattern
// ("12345;3;2024;", the usual case), from the masks of the byte kernels;
// and for any other line the full entry-line test.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/sage/group_key.hpp"
#include "text/byte_kernels.hpp"

namespace converter::formats::sage {

// A key's identity: the line up to the end of its third field (the fields
// hold no ";", so the prefix tells them apart). A prefix of at most sixteen
// bytes without a NUL byte, the usual case, is also held as two words, zero
// past its end, which alone then tell it from any other such prefix.
struct Prefix {
  KeyWords words;
  const char* data = nullptr;
  std::size_t size = 0;
};

// The quick key reads this many bytes of a line at once.
inline constexpr std::size_t QUICK_KEY_BYTES = text::KEY_BYTES;

namespace detail {

// From the masks of the ";" and of the digits among a line's first sixteen
// bytes (bit i for byte i): when they begin with the pattern, the key, and
// where its third ";" stands; otherwise 0.
inline unsigned quick_key_end(const char* s, const char* e, unsigned semis, unsigned digits,
                              GroupKeyView& key) noexcept {
  const unsigned second_on = semis & (semis - 1);
  const unsigned third_on = second_on & (second_on - 1);
  if (third_on == 0) return 0;
  const auto first = static_cast<unsigned>(std::countr_zero(semis));
  const auto second = static_cast<unsigned>(std::countr_zero(second_on));
  const auto third = static_cast<unsigned>(std::countr_zero(third_on));
  // Digits before the first ";" (at least one), one or two before the
  // second, four before the third, which must lie within the line.
  const unsigned before_third = (1u << third) - 1;
  if (first == 0 || second - first - 2 > 1 || third - second != 5 ||
      ((digits | semis) & before_third) != before_third ||
      static_cast<std::size_t>(e - s) <= third) {
    return 0;
  }
  key = {{s, first}, {s + first + 1, second - first - 1}, {s + second + 1, 4}};
  return third;
}

}  // namespace detail

// The key and prefix of the line [s, e) when its first sixteen bytes begin
// with the entry-line pattern; false when they do not, or when the text
// (which ends at `limit`) holds fewer than sixteen bytes from `s`.
inline bool quick_key(const char* s, const char* e, const char* limit, GroupKeyView& key,
                      Prefix& prefix) noexcept {
  if (limit - s < static_cast<std::ptrdiff_t>(QUICK_KEY_BYTES)) return false;
  const text::KeyMasks masks = text::kernels::key_masks(s);
  const unsigned third = detail::quick_key_end(s, e, masks.semis, masks.digits, key);
  if (third == 0) return false;
  const text::LeadingWords words = text::kernels::leading_words(s, third);
  prefix.words.low = words.low;
  prefix.words.high = words.high;
  prefix.data = s;
  prefix.size = third;
  return true;
}

// The key and prefix of any line [s, e) that passes the entry-line test;
// false when it does not pass it.
bool full_line_key(const char* s, const char* e, GroupKeyView& key, Prefix& prefix) noexcept;

// The key and prefix of the line [s, e) of a text that ends at `limit`;
// false when it is not an entry line.
[[gnu::always_inline]] inline bool line_key(const char* s, const char* e, const char* limit,
                                            GroupKeyView& key, Prefix& prefix) noexcept {
  return quick_key(s, e, limit, key, prefix) || full_line_key(s, e, key, prefix);
}

}  // namespace converter::formats::sage
