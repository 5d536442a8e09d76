// The forms of each byte kernel that this build compiles (the portable one
// always, the SSE2 one where the target has it), and the plain definitions
// that every form must agree with, for the tests and the fuzz target that
// run them all on the same bytes.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "formats/sage/line_key.hpp"
#include "text/byte_kernels.hpp"

namespace converter::reference {

struct KernelForms {
  const char* name;
  text::WindowMasks (*window_masks)(const char*) noexcept;
  text::TwoByteMasks (*two_byte_masks)(const char*) noexcept;
  std::size_t (*skip_ascii)(const unsigned char*, std::size_t, std::size_t) noexcept;
  text::KeyMasks (*key_masks)(const char*) noexcept;
  text::LeadingWords (*leading_words)(const char*, unsigned) noexcept;
};

inline const std::vector<KernelForms>& kernel_forms() {
  static const std::vector<KernelForms> forms = {
    {"portable", text::portable::window_masks, text::portable::two_byte_masks,
     text::portable::skip_ascii, text::portable::key_masks, text::portable::leading_words},
#if KAVO_SSE2_KERNELS
    {"sse2", text::sse2::window_masks, text::sse2::two_byte_masks, text::sse2::skip_ascii,
     text::sse2::key_masks, text::sse2::leading_words},
#endif
  };
  return forms;
}

inline text::WindowMasks window_masks(const char* p) {
  text::WindowMasks m;
  for (std::size_t i = 0; i < text::WINDOW; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\n') m.feeds |= std::uint64_t{1} << i;
    if (c >= 0x80) m.high |= std::uint64_t{1} << i;
  }
  return m;
}

inline text::TwoByteMasks two_byte_masks(const char* p) {
  text::TwoByteMasks m;
  for (std::size_t i = 0; i < text::WINDOW; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0xC2 && c <= 0xDF) m.leads |= std::uint64_t{1} << i;
    if (c >= 0x80 && c <= 0xBF) m.continuations |= std::uint64_t{1} << i;
  }
  return m;
}

inline std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

inline text::KeyMasks key_masks(const char* p) {
  text::KeyMasks m;
  for (unsigned i = 0; i < text::KEY_BYTES; ++i) {
    if (p[i] == ';') m.semis |= 1u << i;
    if (std::isdigit(static_cast<unsigned char>(p[i]))) m.digits |= 1u << i;
  }
  return m;
}

// Byte i of the words is p[i] for i < count, 0 after; the words in memory order.
inline text::LeadingWords leading_words(const char* p, unsigned count) {
  unsigned char bytes[16] = {};
  for (unsigned i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(p[i]);
  text::LeadingWords w;
  std::memcpy(&w.low, bytes, 8);
  std::memcpy(&w.high, bytes + 8, 8);
  return w;
}

// What the quick key takes from a line that starts at `line`'s start and
// ends at `line_end` (the text holds `line` after it): its key and its
// prefix, when the first sixteen bytes of the text from the line's start
// begin with digits, ";", one or two digits, ";", four digits, ";", and that
// third ";" lies within the line.
struct QuickKey {
  std::string mandantennummer, monat, jahr;
  std::string prefix;
  friend bool operator==(const QuickKey&, const QuickKey&) = default;
};

inline std::optional<QuickKey> quick_key(std::string_view text, std::size_t line_end) {
  if (text.size() < 16) return std::nullopt;
  static const std::regex pattern("^([0-9]+);([0-9]{1,2});([0-9]{4});");
  const std::string first(text.substr(0, 16));
  std::smatch m;
  if (!std::regex_search(first, m, pattern)) return std::nullopt;
  const std::size_t third = static_cast<std::size_t>(m.length(0)) - 1;
  if (third >= line_end) return std::nullopt;
  return QuickKey{m[1], m[2], m[3], first.substr(0, third)};
}

// The same, as the scanner's quick key found it.
inline std::optional<QuickKey> found_quick_key(std::string_view text, std::size_t line_end) {
  formats::sage::GroupKeyView key;
  formats::sage::Prefix prefix;
  if (!formats::sage::quick_key(text.data(), text.data() + line_end, text.data() + text.size(), key,
                                prefix)) {
    return std::nullopt;
  }
  // The prefix's words must be what the key's own words are.
  if (!(prefix.words == key.words()) || prefix.data != text.data()) {
    return QuickKey{"words or place differ", {}, {}, {}};
  }
  return QuickKey{std::string(key.mandantennummer), std::string(key.monat), std::string(key.jahr),
                  std::string(prefix.data, prefix.size)};
}

}  // namespace converter::reference
