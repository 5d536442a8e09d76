// The grouping key of an entry line: its Mandantennummer, Monat and Jahr, as
// owned strings (GroupKey) or as views into the line (GroupKeyView), with a
// keyed hash and an equality that take either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace converter::formats::sage {

// A key's bytes as the line holds them ("12345;3;2024"), when they are at
// most sixteen without a NUL byte (most keys): as two words, zero past the
// key's end, which alone tell such keys apart. Both words are zero for any
// other key (the bytes always hold a ";").
struct KeyWords {
  std::uint64_t low = 0, high = 0;
  bool held() const noexcept { return (low | high) != 0; }
  friend bool operator==(const KeyWords&, const KeyWords&) = default;
};

// The three key fields of a line as views into it: the first three
// ";"-separated fields.
struct GroupKeyView {
  std::string_view mandantennummer;
  std::string_view monat;
  std::string_view jahr;

  // The key of a line that passed the entry-line test (which guarantees
  // three ";"); a missing field is empty.
  static GroupKeyView from_line(std::string_view line) noexcept;
  // The key as its line holds it, in two words when it fits.
  KeyWords words() const noexcept;
  // "Mandantennummer: {}; Monat: {}; Jahr: {}"
  std::string display() const;
  friend bool operator==(const GroupKeyView&, const GroupKeyView&) = default;
};

// The grouping key as owned copies of its fields.
struct GroupKey {
  std::string mandantennummer;
  std::string monat;
  std::string jahr;

  static GroupKey from_line(std::string_view line);
  std::string display() const { return GroupKeyView(*this).display(); }
  operator GroupKeyView() const noexcept { return {mandantennummer, monat, jahr}; }
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// A keyed hash of the three fields; the key is drawn at random once per
// process, so the map's order differs from run to run and crafted keys
// cannot make it slow.
struct GroupKeyHash {
  std::size_t operator()(const GroupKeyView& key) const noexcept;
};

}  // namespace converter::formats::sage
