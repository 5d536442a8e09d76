/*
 * Checks, repairs, encodes and escapes UTF-8 text. The functions that read bytes walk them from
 * the front and let sequence_length judge each sequence: a length of 0 means ill-formed, and each
 * caller then reacts in its own way, by failing, substituting U+FFFD or escaping the byte. Nothing
 * is kept between calls.
 */
#include "text/utf8.hpp"

#include <cstdint>

#include "text/byte_kernels.hpp"
#include "text/utf8_rules.hpp"

namespace converter::text {
namespace {

using utf8_rules::sequence_length;

// Expects a sequence that sequence_length has accepted, since neither the bytes nor `len` are
// checked here. The lead byte's marker bits are masked off and each continuation byte adds six
// bits: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
char32_t decode(const unsigned char* p, std::size_t len) noexcept {
  switch (len) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

// Characters that are shown escaped in the debug form: controls, the
// combining-mark blocks, and the invisible format and separator characters.
// This is not the whole Unicode database; it covers what turns up in files.
bool needs_escape(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x300 && c <= 0x36F) return true;      // combining diacritical marks
  if (c >= 0x483 && c <= 0x489) return true;      // Cyrillic combining marks
  if (c >= 0x1AB0 && c <= 0x1AFF) return true;    // combining marks extended
  if (c >= 0x1DC0 && c <= 0x1DFF) return true;    // combining marks supplement
  if (c >= 0x200B && c <= 0x200F) return true;    // zero width, LRM, RLM
  if (c >= 0x2028 && c <= 0x202E) return true;    // separators, bidi embeddings
  if (c >= 0x2060 && c <= 0x206F) return true;    // word joiner, bidi isolates
  if (c >= 0x20D0 && c <= 0x20FF) return true;    // combining marks for symbols
  if (c >= 0xFE00 && c <= 0xFE0F) return true;    // variation selectors
  if (c >= 0xFE20 && c <= 0xFE2F) return true;    // combining half marks
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;    // interlinear annotations
  if (c >= 0xE0000 && c <= 0xE0FFF) return true;  // tags, variation selectors
  return false;
}

// `prefix` must bring the opening brace, as only the closing one is added here. Digits come out
// lowest first and are appended in reverse, so 0x1F is stored as "f1" and written "1f"; eight
// places hold any 32-bit value.
void append_hex_escape(std::string& out, const char* prefix, std::uint32_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  // The body runs once even for zero, which therefore still gets a digit.
  do {
    digits[n++] = DIGITS[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += prefix;
  while (n > 0) out += digits[--n];
  out += '}';
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (;;) {
    i = kernels::skip_ascii(p, i, n);
    // Reaching the end is success, so empty input is valid.
    if (i >= n) return true;
    std::size_t prefix = 0;
    const std::size_t len = sequence_length(p + i, n - i, prefix);
    if (len == 0) return false;
    i += len;
  }
}

// Returns 0 when the input is empty or starts with ASCII, which is distinct from npos for an
// ill-formed sequence.
std::size_t valid_non_ascii_run(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n && !utf8_rules::is_ascii(p[i])) {
    std::size_t prefix = 0;
    const std::size_t len = sequence_length(p + i, n - i, prefix);
    if (len == 0) return std::string_view::npos;
    i += len;
  }
  return i;
}

// The range of `c` picks the length, and no check is made for surrogates or values above U+10FFFF.
// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::string to_lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t len = sequence_length(p + i, bytes.size() - i, prefix);
    if (len == 0) {
      append_utf8(out, U'\uFFFD');
      // The whole ill-formed prefix shares one U+FFFD; the loop relies on it being at least one
      // byte long to move on.
      i += prefix;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t prefix = 0;
    const std::size_t len = sequence_length(p + i, text.size() - i, prefix);
    if (len == 0) {
      // Unlike the lossy conversion, this steps a single byte, so every bad byte stays visible
      // with its own value.
      append_hex_escape(out, "\\x{", p[i]);
      ++i;
      continue;
    }
    const char32_t c = decode(p + i, len);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        // The named escapes above must be matched first, because needs_escape also holds for
        // newline, carriage return, tab and NUL.
        if (needs_escape(c)) {
          append_hex_escape(out, "\\u{", std::uint32_t(c));
        } else {
          out.append(text.data() + i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace converter::text
