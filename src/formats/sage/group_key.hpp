// The grouping key of an entry line: its Mandantennummer, Monat and Jahr, as
// owned strings (GroupKey) or as views into the line (GroupKeyView), with a
// keyed hash and an equality that take either.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace converter::formats::sage {

// The grouping key: copies of the first three ";"-separated fields of a line.
struct GroupKey {
  std::string mandantennummer;
  std::string monat;
  std::string jahr;

  // The key of a line that passed the entry-line test (which guarantees
  // three ";"); a missing field is empty.
  static GroupKey from_line(std::string_view line);
  // "Mandantennummer: {}; Monat: {}; Jahr: {}"
  std::string display() const;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// The three key fields of a line as views into it, for lookups that build no
// strings.
struct GroupKeyView {
  std::string_view mandantennummer;
  std::string_view monat;
  std::string_view jahr;

  static GroupKeyView from_line(std::string_view line) noexcept;
  friend bool operator==(const GroupKeyView&, const GroupKeyView&) = default;
};

// A keyed hash of the three fields; the key is drawn at random once per
// process, so the map's order differs from run to run and crafted keys
// cannot make it slow.
struct GroupKeyHash {
  using is_transparent = void;
  // Not noexcept on purpose: the standard library then keeps each node's hash
  // code, instead of hashing the key again for every node a lookup passes.
  std::size_t operator()(const GroupKey& key) const;
  std::size_t operator()(const GroupKeyView& key) const;
};

struct GroupKeyEqual {
  using is_transparent = void;
  static GroupKeyView view(const GroupKey& k) noexcept {
    return {k.mandantennummer, k.monat, k.jahr};
  }
  static GroupKeyView view(const GroupKeyView& k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }
};

}  // namespace converter::formats::sage
