/*
 * Splits a line's first three fields off as views, good only as long as the line's bytes, and
 * makes the hash, packed words, display text and owned key from them.
 */
#include "formats/sage/group_key.hpp"

#include <algorithm>
#include <cstring>

#include "formats/sage/siphash.hpp"

namespace converter::formats::sage {
namespace {

// The fields never hold ";", so joining them with it keeps them apart.
std::size_t hash_fields(const GroupKeyView& key) noexcept {
  const HashKey& k = process_hash_key();
  SipHasher h(k.k0, k.k1);
  h.update(key.mandantennummer);
  h.update_byte(';');
  h.update(key.monat);
  h.update_byte(';');
  h.update(key.jahr);
  return static_cast<std::size_t>(h.finish());
}

}  // namespace

GroupKeyView GroupKeyView::from_line(std::string_view line) noexcept {
  GroupKeyView key;
  std::string_view* fields[] = {&key.mandantennummer, &key.monat, &key.jahr};
  for (std::string_view* field : fields) {
    const std::size_t end = line.find(';');
    *field = line.substr(0, end);
    // With too few separators the loop ends early and the other fields stay empty: "12345;3" gives
    // "12345", "3" and "".
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return key;
}

GroupKey GroupKey::from_line(std::string_view line) {
  const GroupKeyView v = GroupKeyView::from_line(line);
  return {std::string(v.mandantennummer), std::string(v.monat), std::string(v.jahr)};
}

KeyWords GroupKeyView::words() const noexcept {
  KeyWords words;
  // The 2 counts the separators: "12345;3;2024" needs 5 + 1 + 4 + 2 = 12 bytes and fits.
  const std::size_t size = mandantennummer.size() + monat.size() + jahr.size() + 2;
  if (size > 16) return words;
  char bytes[16] = {};
  char* at = bytes;
  for (const std::string_view field : {mandantennummer, monat, jahr}) {
    // A NUL would pass for the zero padding, so keys of different lengths could share their words.
    if (field.find('\0') != std::string_view::npos) return words;
    if (at != bytes) *at++ = ';';
    at = std::copy(field.begin(), field.end(), at);
  }
  // Copied in memory order as in portable::quick_key, so one key has equal words by either path.
  std::memcpy(&words.low, bytes, 8);
  std::memcpy(&words.high, bytes + 8, 8);
  return words;
}

std::string GroupKeyView::display() const {
  std::string text = "Mandantennummer: ";
  text.append(mandantennummer).append("; Monat: ").append(monat).append("; Jahr: ").append(jahr);
  return text;
}

std::size_t GroupKeyHash::operator()(const GroupKeyView& key) const noexcept {
  return hash_fields(key);
}

}  // namespace converter::formats::sage
