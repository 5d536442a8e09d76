// The rules of well-formed UTF-8, held once for the whole program: the
// checks, the conversions and the scanner's fast paths all read them here.
// No overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequence.
#pragma once

#include <cstddef>

namespace converter::text::utf8_rules {

// A byte that continues a sequence: 0x80 to 0xBF.
inline constexpr unsigned char CONTINUATION_FIRST = 0x80;
inline constexpr unsigned char CONTINUATION_LAST = 0xBF;
// The lead byte of a two-byte character, U+0080 to U+07FF (0xC0 and 0xC1
// would only make overlong forms): 0xC2 to 0xDF.
inline constexpr unsigned char TWO_BYTE_LEAD_FIRST = 0xC2;
inline constexpr unsigned char TWO_BYTE_LEAD_LAST = 0xDF;

constexpr bool is_ascii(unsigned char b) noexcept { return b < 0x80; }
constexpr bool is_continuation(unsigned char b) noexcept {
  return b >= CONTINUATION_FIRST && b <= CONTINUATION_LAST;
}
constexpr bool is_two_byte_lead(unsigned char b) noexcept {
  return b >= TWO_BYTE_LEAD_FIRST && b <= TWO_BYTE_LEAD_LAST;
}

// Length of the valid sequence starting at `p` (at most `left` bytes
// available, at least one), or 0 when it is ill-formed. `valid_prefix`
// receives the length of the longest prefix that could still start a valid
// sequence (the maximal subpart), which the lossy conversion replaces as one
// unit.
constexpr std::size_t sequence_length(const unsigned char* p, std::size_t left,
                                      std::size_t& valid_prefix) noexcept {
  const unsigned char b0 = p[0];
  valid_prefix = 1;
  if (is_ascii(b0)) return 1;
  std::size_t need = 0;
  unsigned char lo = CONTINUATION_FIRST, hi = CONTINUATION_LAST;  // the second byte's range
  if (is_two_byte_lead(b0)) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong form
    if (b0 == 0xED) hi = 0x9F;  // no surrogate
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong form
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= left) return 0;
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : !is_continuation(b)) return 0;
    valid_prefix = i + 1;
  }
  return need;
}

}  // namespace converter::text::utf8_rules
