#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "formats/sage/file_parts.hpp"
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

TEST(FileScan, KeepsLongRunsAsTheyLieAndOrdersMixedLines) {
  const std::string a = "1;1;2024", b = "2;1;2024";
  std::string mixed;
  for (int i = 0; i < 40; ++i) mixed += run_of(i % 3 ? a : b, 1);
  const struct {
    std::string text;
    std::size_t runs;  // groups of the result
    bool same_text;    // the text left as it was
  } cases[] = {
      {run_of(a, 20) + run_of(b, 20) + run_of(a, 20), 3, true},
      // The last line without a line feed, its CR its own.
      {run_of(a, 3) + a + ";last\r", 1, true},
      {run_of(a, 5) + run_of(b, 1) + run_of(a, 5), 2, false},  // runs too short: ordered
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

// Pieces that random texts are made of: entry lines that the quick path
// takes and ones it leaves to the full test, keys of every length, the
// faults a line can have, every length of UTF-8 character and ill-formed
// bytes, and every kind of line end.
const char* const PIECES[] = {
    "12345;3;2024;Miete B\xC3\xBCro",
    "12345;03;2024;Stra\xC3\x9F"
    "e",
    "7;12;1999;",
    "99999;1;2024;\xE2\x82\xAC 12,50",
    "1;1;2024;\xF0\x9F\x98\x80",
    "123456789012345678;1;2024;long client number",
    "x;y;z;1;05;2024;the pattern further on",
    ";1;1;2024;empty first field",
    "A\0B;1;2024;1;1;2024;a NUL in the key",
    "\xEF\xBB\xBF"
    "5;1;2024;byte order mark",
    "12345;3;24;short year",
    "12345;123;2024;long month",
    "1;1;2024",
    "no entry",
    "",
    "\xFF",
    "\xC0\x80",
    "\xED\xA0\x80",
    "\xC3",
    "\n",
    "\r\n",
    "\r",
    ";1;2024;the quick key's pattern, its first field empty",
};

std::string random_text(std::mt19937& rng) {
  std::string text;
  const int pieces = int(rng() % 60);
  for (int i = 0; i < pieces; ++i) {
    // Mostly good lines, so that faults come late as often as early.
    const std::size_t pick = rng() % 3 != 0 ? rng() % 5 : rng() % std::size(PIECES);
    // Now and then a run of lines of one group, long enough to stay as it
    // lies in its block.
    const int repeat = rng() % 8 == 0 ? 1 + int(rng() % 40) : 1;
    for (int r = 0; r < repeat; ++r) {
      text += pick == 8 ? std::string("A\0B;1;2024;1;1;2024;a NUL in the key", 36) : PIECES[pick];
      if (rng() % 4 == 0) text += std::string(rng() % 90, 'x');  // shift the window borders
      if (rng() % 3 != 0 || r + 1 < repeat) text += rng() % 2 != 0 ? "\r\n" : "\n";
    }
  }
  return text;
}

TEST(FileScan, AgreesWithThePlainDefinitions) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(rng);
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

std::vector<std::size_t> cut(std::string_view text, std::size_t parts) {
  std::vector<std::size_t> cuts(parts + 1);
  cut_at_line_feeds(text, cuts);
  return cuts;
}

// The scan of `text` cut into `parts` parts, each scanned alone by
// `scan_part(offset, size)`, joined.
template <class ScanPart>
FileScan scan_in_parts(std::string_view text, std::size_t parts, ScanPart scan_part) {
  const std::vector<std::size_t> cuts = cut(text, parts);
  std::vector<FileScan> scans;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    scans.push_back(scan_part(cuts[i], cuts[i + 1] - cuts[i]));
  }
  return join_scans(std::move(scans));
}

FileScan scan_in_parts(std::string_view text, std::size_t parts) {
  return scan_in_parts(text, parts, [text](std::size_t offset, std::size_t size) {
    return scan_file(text.substr(offset, size));
  });
}

// The same with each part reordered in place, in small blocks so that the
// parts have several.
FileScan reorder_in_parts(std::string& text, std::size_t parts, platform::TextArena& arena) {
  return scan_in_parts(text, parts, [&](std::size_t offset, std::size_t size) {
    return scan_and_reorder({text.data() + offset, size}, arena, 40);
  });
}

TEST(FileParts, CutsJustAfterLineFeeds) {
  const struct {
    std::string text;
    std::size_t parts;
    std::vector<std::size_t> cuts;
  } cases[] = {
      {"", 3, {0, 0, 0, 0}},
      {"1;1;2024;a\n1;1;2024;b\n", 1, {0, 22}},
      {"1;1;2024;a\n1;1;2024;b\n", 2, {0, 11, 22}},      // the share ends on the line feed
      {"1;1;2024;ab\r\n1;1;2024;\r\n", 2, {0, 13, 24}},  // the share ends on the CR
      {"1;1;2024;ab\n1;1;2024;b\n", 2, {0, 12, 23}},     // within a line: to its end
      {"1;1;2024;" + std::string(40, 'x') + "\n1;1;2024;b", 4, {0, 50, 50, 50, 60}},
      {"no line feed at all", 3, {0, 19, 19, 19}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.text, c.parts), c.cuts) << c.text;
}

TEST(FileParts, JoinedPartsTellWhatTheWholeScanTells) {
  const std::string good = "12345;3;2024;Miete B\xC3\xBCro\r\n";
  const auto lines = [&good](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += good;
    return text;
  };
  const struct {
    const char* what;
    std::string text;
    std::size_t parts;
    Outcome outcome;
    std::string invalid_line;
  } cases[] = {
      {"a failing line in the first part", "bad\n" + lines(30), 3, Outcome::InvalidLine, "bad"},
      {"in the middle part", lines(15) + "bad\n" + lines(15), 3, Outcome::InvalidLine, "bad"},
      {"in the last part, without a line feed", lines(30) + "bad", 3, Outcome::InvalidLine, "bad"},
      {"failing lines in two parts: the first", lines(2) + "first\n" + lines(28) + "second\n", 3,
       Outcome::InvalidLine, "first"},
      {"bad UTF-8 in a later part than the failing line", "bad\n" + lines(30) + "1;1;2024;\xFF\n",
       3, Outcome::NotUtf8, ""},
      {"a part without any line feed", lines(2) + "1;1;2024;" + std::string(3000, 'x'), 4,
       Outcome::Valid, ""},
      {"every part valid", lines(100), 5, Outcome::Valid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto whole = reference::found(scan_file(c.text));
    const auto joined = reference::found(scan_in_parts(c.text, c.parts));
    ASSERT_TRUE(whole && joined);
    EXPECT_EQ(joined->outcome, c.outcome);
    EXPECT_EQ(joined->invalid_line, c.invalid_line);
    EXPECT_EQ(*joined, *whole);
  }
}

TEST(FileParts, JoinedPartsAgreeWithThePlainDefinitions) {
  std::mt19937 rng(4);
  for (int round = 0; round < 5000; ++round) {
    const std::string text = random_text(rng);
    const std::size_t parts = 1 + rng() % 6;
    ASSERT_EQ(reference::found(scan_in_parts(text, parts)), reference::scan(text))
        << "round " << round << ", " << parts << " parts";
    std::string reordered = text;
    platform::TextArena arena;
    ASSERT_EQ(reference::found(reorder_in_parts(reordered, parts, arena)), reference::scan(text))
        << "round " << round << ", " << parts << " parts, reordered";
  }
}

}  // namespace
}  // namespace converter::formats::sage
