#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "formats/sage/file_scan.hpp"
#include "formats/sage/group_map.hpp"
#include "formats/sage/line_list.hpp"
#include "support/map_snapshot.hpp"
#include "support/reference.hpp"
#include "support/reference_scan.hpp"

namespace converter::formats::sage {
namespace {

using Lines = std::vector<std::string>;
using reference::Groups;
using Outcome = FileScan::Outcome;

TEST(FileScan, CutsLinesAtLineFeeds) {
  const struct {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"1;1;2024;a", {"1;1;2024;a"}},
      {"1;1;2024;a\n", {"1;1;2024;a"}},
      {"1;1;2024;a\r\n1;1;2024;b\r\n", {"1;1;2024;a", "1;1;2024;b"}},
      {"1;1;2024;a\r\n1;1;2024;b\r", {"1;1;2024;a", "1;1;2024;b\r"}},  // a CR at the very end stays
      {"1;1;2024;a\rb\rc", {"1;1;2024;a\rb\rc"}},                      // lone CRs do not cut
      {"1;1;2024;a\r\r\n1;1;2024;b", {"1;1;2024;a\r", "1;1;2024;b"}},  // only the CR before LF goes
  };
  for (const auto& c : cases) {
    const auto scan = reference::found(scan_file(c.text));
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->outcome, Outcome::Valid) << c.text;
    const Groups expected = c.lines.empty() ? Groups{} : Groups{{{"1", "1", "2024"}, c.lines}};
    EXPECT_EQ(scan->groups, expected) << c.text;
  }
}

TEST(FileScan, TellsWhyATextFails) {
  const struct {
    std::string text;
    Outcome outcome;
    std::string invalid_line;
  } cases[] = {
      // The quick key's pattern without its first field; the full test
      // finds no entry line in it either.
      {";1;2024;empty first field\n", Outcome::InvalidLine, ";1;2024;empty first field"},
      {"1;1;2024;a\r\n;1;2024;empty first field", Outcome::InvalidLine,
       ";1;2024;empty first field"},
      {"1;1;2024;a\nno entry\n1;1;2024;b\nnor this\n", Outcome::InvalidLine, "no entry"},
      // Not being UTF-8 outranks a failing line before it.
      {"no entry\n1;1;2024;\xFF\n", Outcome::NotUtf8, ""},
      {"no entry\n" + std::string(200, 'x') + "\xC3", Outcome::NotUtf8, ""},
  };
  for (const auto& c : cases) {
    const auto scan = reference::found(scan_file(c.text));
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->outcome, c.outcome) << c.text;
    EXPECT_EQ(scan->invalid_line, c.invalid_line) << c.text;
  }
}

TEST(FileScan, ReadsNothingPastTheTextsEnd) {
  // A text of whole windows that ends in the lead byte of a two-byte
  // character, where the byte after the text, in the same memory, would
  // complete it.
  for (const std::size_t size : {std::size_t{64}, std::size_t{128}, std::size_t{192}}) {
    const std::string memory = "1;1;2024;" + std::string(size - 10, 'x') + "\xC3\xA4";
    const std::string_view text(memory.data(), size);
    EXPECT_EQ(scan_file(text).outcome, Outcome::NotUtf8) << size;
    EXPECT_EQ(scan_file(memory.substr(0, size + 1)).outcome, Outcome::Valid) << size;
  }
}

// `count` lines of the group `key`, their line ends taking turns.
std::string run_of(const std::string& key, int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += key + ";line " + std::to_string(i) + (i % 2 ? "\n" : "\r\n");
  return text;
}

TEST(FileScan, KeepsOneGroupsLinesAsTheyLieAndOrdersTheRest) {
  const std::string a = "1;1;2024", b = "2;1;2024";
  std::string mixed;
  for (int i = 0; i < 40; ++i) mixed += run_of(i % 3 ? a : b, 1);
  const struct {
    std::string text;
    std::size_t runs;  // groups of the result
    bool same_text;    // the text left as it was
  } cases[] = {
      {run_of(a, 50), 1, true},
      // The last line without a line feed, its CR its own.
      {run_of(a, 3) + a + ";last\r", 1, true},
      {run_of(a, 20) + run_of(b, 20) + run_of(a, 20), 2, false},  // long runs ordered too
      {run_of(a, 5) + run_of(b, 1) + run_of(a, 5), 2, false},
      {mixed, 2, false},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    GroupMap map;
    const FileScan file = scan_and_reorder(text, map.arena());
    EXPECT_EQ(reference::found(file), reference::scan(c.text)) << c.text;
    EXPECT_EQ(file.groups.size(), c.runs) << c.text;
    EXPECT_EQ(text == c.text, c.same_text) << c.text;
    // Without leave to change the text, as found.
    EXPECT_EQ(reference::found(scan_file(c.text)), reference::scan(c.text)) << c.text;
  }
}

TEST(FileScan, AgreesWithThePlainDefinitions) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = reference::random_text(rng);
    // Small blocks as well, so that files of several blocks are covered.
    const std::size_t span = rng() % 2 != 0 ? LineBlock::BLOCK_SPAN : 1 + rng() % 300;
    // Every other text is reordered in place: its lines and keys must still
    // be found, and a failing line is quoted whole.
    const bool reorder = rng() % 2 != 0;
    std::string reordered = text;
    GroupMap map;
    FileScan file =
        reorder ? scan_and_reorder(reordered, map.arena(), span) : scan_file(text, span);
    const reference::Scan expected = reference::scan(text);
    ASSERT_EQ(reference::found(file), expected) << "round " << round << ", reorder " << reorder;
    if (expected.outcome != Outcome::Valid) continue;
    // Added to a map with lines already in it, they follow those.
    const std::string before = "12345;3;2024;earlier\n7;12;1999;x\n";
    ASSERT_TRUE(map.add(scan_file(before)));
    const auto added = map.add(std::move(file));
    ASSERT_TRUE(added);
    Groups all = reference::scan(before).groups;
    std::size_t count = 0;
    for (const auto& [key, lines] : expected.groups) {
      all[key].insert(all[key].end(), lines.begin(), lines.end());
      count += lines.size();
    }
    EXPECT_EQ(*added, count);
    ASSERT_EQ(reference::snapshot(map), all) << "round " << round;
  }
}

}  // namespace
}  // namespace converter::formats::sage
