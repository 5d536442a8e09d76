/*
 * Checks which lines count as entry lines and which key is read from them. Fixed examples pin the
 * edge cases, random lines compare the scanner with the reference regular expression, and the last
 * test covers how keys are shown, compared and hashed.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "formats/sage/entry_lines.hpp"
#include "formats/sage/group_key.hpp"
#include "support/reference.hpp"

namespace converter::formats::sage {
namespace {

TEST(EntryLine, ExamplesAndKeys) {
  // The match may start anywhere, but the key comes from the start of the line: ";1;1;2024;x"
  // passes through "1;1;2024;", yet its key is "", "1", "1".
  const struct {
    std::string line;
    bool passes;
    GroupKey key;
  } cases[] = {
      {"12345;3;2024;x", true, {"12345", "3", "2024"}},
      {"1;1;2024;", true, {"1", "1", "2024"}},
      {"1;1;2024", false, {}},
      {"12345;123;2024;x", false, {}},
      {"12345;3;24;x", false, {}},
      {"12345;3;20245;x", false, {}},
      {"A12;3;2024;x", true, {"A12", "3", "2024"}},
      {";1;1;2024;x", true, {"", "1", "1"}},
      {"x;y;z;1;05;2024;rest", true, {"x", "y", "z"}},
      {"12345;3;2024;x   ", true, {"12345", "3", "2024"}},
      {"\xEF\xBB\xBF"
       "7;12;1999;a",
       true,
       {"\xEF\xBB\xBF"
        "7",
        "12", "1999"}},
      {"1;;2024;x", false, {}},
      {"12345;03;2024;x", true, {"12345", "03", "2024"}},
      {"", false, {}},
      {"     ", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_entry_line(c.line), c.passes) << c.line;
    if (c.passes) {
      EXPECT_EQ(GroupKey::from_line(c.line), c.key) << c.line;
    }
  }
}

TEST(EntryLine, AgreesWithAnUnanchoredRegexSearch) {
  // The reference engine is fine on short lines; the scanner must accept
  // exactly what it accepts.
  std::mt19937 rng(2024);
  // Three of the eleven symbols are ";", which makes near matches more frequent.
  const char alphabet[] = {'0', '1', '9', ';', ';', ';', 'a', ' ', '\r', '\xC3', '\xBC'};
  for (int round = 0; round < 300000; ++round) {
    // Lengths run from 0 to 23, short enough for the recursive regex engine.
    std::string line(rng() % 24, ' ');
    for (char& ch : line) ch = alphabet[rng() % sizeof alphabet];
    ASSERT_EQ(is_entry_line(line), reference::is_entry_line(line)) << line;
  }
}

TEST(GroupKeyTest, DisplayAndEquality) {
  EXPECT_EQ((GroupKey{"", "1", "1"}.display()), "Mandantennummer: ; Monat: 1; Jahr: 1");
  EXPECT_NE(GroupKey::from_line("12345;3;2024;x"), GroupKey::from_line("12345;03;2024;x"));
  const GroupKeyHash hash;
  const GroupKey key{"12345", "3", "2024"};
  // Equal hashes are needed to look up a stored key by a view.
  EXPECT_EQ(hash(key), hash(GroupKeyView{"12345", "3", "2024"}));
}

}  // namespace
}  // namespace converter::formats::sage
