// The byte kernels that the UTF-8 check and the scanner run over every byte
// of a text, and the one the scanner runs over the start of every line, each in two forms side by
// side: `portable` (plain C++, for any machine) and `sse2` (x86-64, where SSE2 is always there).
// Both forms are compiled wherever SSE2 is, and tests and a fuzz target require them to give the
// same answer on the same bytes. `kernels` names the form the program runs: SSE2 where there is,
// unless the build asks for the portable forms alone (KAVO_PORTABLE_KERNELS, the CMake option
// KAVO_SIMD=OFF).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/utf8_rules.hpp"

#if defined(__SSE2__) && (defined(__x86_64__) || defined(_M_X64))
#define KAVO_SSE2_KERNELS 1
#include <emmintrin.h>
#else
#define KAVO_SSE2_KERNELS 0
#endif

namespace converter::text {

// A window: the 64 bytes a scanner classifies at once, one bit per byte in
// each mask, bit i for the window's byte i.
inline constexpr std::size_t WINDOW = 64;

// Where a window's line feeds stand, and its bytes >= 0x80.
struct WindowMasks {
  std::uint64_t feeds = 0;
  std::uint64_t high = 0;
  friend bool operator==(const WindowMasks&, const WindowMasks&) = default;
};

// Where a window's two-byte lead bytes stand, and its continuation bytes.
struct TwoByteMasks {
  std::uint64_t leads = 0;
  std::uint64_t continuations = 0;
  friend bool operator==(const TwoByteMasks&, const TwoByteMasks&) = default;
};

// The bytes at a line's start that the scanner classifies at once for its
// quick key, one bit per byte in each mask.
inline constexpr std::size_t KEY_BYTES = 16;

// Where those bytes are ";" and where they are digits.
struct KeyMasks {
  unsigned semis = 0;
  unsigned digits = 0;
  friend bool operator==(const KeyMasks&, const KeyMasks&) = default;
};

// KEY_BYTES bytes as two words in memory order, zero past a given count.
struct LeadingWords {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const LeadingWords&, const LeadingWords&) = default;
};

namespace portable {

// The masks of the WINDOW bytes at `p`.
inline WindowMasks window_masks(const char* p) noexcept {
  WindowMasks m;
  for (std::size_t i = 0; i < WINDOW; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    m.feeds |= std::uint64_t{c == '\n'} << i;
    m.high |= std::uint64_t{!utf8_rules::is_ascii(c)} << i;
  }
  return m;
}

// The two-byte masks of the WINDOW bytes at `p`.
inline TwoByteMasks two_byte_masks(const char* p) noexcept {
  TwoByteMasks m;
  for (std::size_t i = 0; i < WINDOW; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    m.leads |= std::uint64_t{utf8_rules::is_two_byte_lead(c)} << i;
    m.continuations |= std::uint64_t{utf8_rules::is_continuation(c)} << i;
  }
  return m;
}

// The index of the first byte at or after `i` that is not ASCII, or `n`;
// eight bytes at a time.
inline std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w &= HIGH_BITS;
    if (w != 0) {
      const int bit =
          std::endian::native == std::endian::little ? std::countr_zero(w) : std::countl_zero(w);
      return i + static_cast<std::size_t>(bit) / 8;
    }
  }
  while (i < n && utf8_rules::is_ascii(p[i])) ++i;
  return i;
}

// The key masks of the KEY_BYTES bytes at `p`.
inline KeyMasks key_masks(const char* p) noexcept {
  KeyMasks m;
  for (unsigned i = 0; i < KEY_BYTES; ++i) {
    m.semis |= unsigned{p[i] == ';'} << i;
    m.digits |= unsigned{p[i] >= '0' && p[i] <= '9'} << i;
  }
  return m;
}

// The first `count` (at most KEY_BYTES) of the KEY_BYTES bytes at `p`.
inline LeadingWords leading_words(const char* p, unsigned count) noexcept {
  char bytes[KEY_BYTES] = {};
  std::memcpy(bytes, p, count);
  LeadingWords w;
  std::memcpy(&w.low, bytes, 8);
  std::memcpy(&w.high, bytes + 8, 8);
  return w;
}

}  // namespace portable

#if KAVO_SSE2_KERNELS
namespace sse2 {

// Bytes in [first, last], both >= 0x80: compared as signed bytes, those are
// the negative ones, in the same order.
inline __m128i in_high_range(__m128i v, unsigned char first, unsigned char last) noexcept {
  return _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(first))),
                          _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(last + 1))));
}

inline WindowMasks window_masks(const char* p) noexcept {
  WindowMasks m;
  const __m128i feed = _mm_set1_epi8('\n');
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto feeds = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed)));
    const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(v));
    m.feeds |= std::uint64_t{feeds} << (16 * i);
    m.high |= std::uint64_t{high} << (16 * i);
  }
  return m;
}

inline TwoByteMasks two_byte_masks(const char* p) noexcept {
  using namespace utf8_rules;
  TwoByteMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i leads = in_high_range(v, TWO_BYTE_LEAD_FIRST, TWO_BYTE_LEAD_LAST);
    const __m128i continuations = in_high_range(v, CONTINUATION_FIRST, CONTINUATION_LAST);
    m.leads |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(leads))} << (16 * i);
    m.continuations |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(continuations))}
                       << (16 * i);
  }
  return m;
}

// Sixteen bytes at a time, then the portable form for the rest.
inline std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(block));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return portable::skip_ascii(p, i, n);
}

inline KeyMasks key_masks(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  KeyMasks m;
  m.semis = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(';'))));
  m.digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
      _mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)))));
  return m;
}

inline LeadingWords leading_words(const char* p, unsigned count) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i kept =
      _mm_and_si128(v, _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(count)), index));
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(kept)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(kept, kept)))};
}

}  // namespace sse2
#endif

#if KAVO_SSE2_KERNELS && !defined(KAVO_PORTABLE_KERNELS)
namespace kernels = sse2;
#else
namespace kernels = portable;
#endif

}  // namespace converter::text
