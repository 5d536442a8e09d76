#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "formats/sage/file_scan.hpp"
#include "formats/sage/sage.hpp"
#include "support/map_snapshot.hpp"
#include "support/temp_dir.hpp"

namespace converter::formats::sage {
namespace {

using testing::TempDir;
using Lines = std::vector<std::string>;
using reference::lines_of;
using reference::snapshot;

platform::FileSystem& fs() { return platform::os_file_system(); }

std::size_t total_lines(const GroupMap& map) {
  std::size_t n = 0;
  for (const auto& group : map) n += group.lines.size();
  return n;
}

TEST(GroupMap, ThousandsOfGroupsAcrossTwoFiles) {
  // Thousands of groups, so that lines are looked up several at a time: the
  // same key twice in a row, twice within a few lines, new keys among old
  // ones, and a second file adding to the groups of the first.
  TempDir dir;
  reference::Groups expected;
  auto text_of = [&expected](int count, std::uint32_t seed) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      seed = seed * 1103515245 + 12345;
      const std::uint32_t r = seed >> 8;
      const int client = r % 4 == 0 ? i / 7 : int(r % 6000);
      const std::string key = std::to_string(client) + ";" + std::to_string(r % 12 + 1) + ";2024";
      const std::string line = key + ";line " + std::to_string(i);
      const int copies = r % 16 == 0 ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        text += line + (c == 0 ? "\n" : "\r\n");
        expected[reference::key_fields(line)].push_back(line);
      }
    }
    return text;
  };
  dir.write("many.txt", text_of(30000, 1));
  dir.write("more.txt", text_of(20000, 2));
  GroupMap map;
  ASSERT_TRUE(read_sage_file(fs(), dir.path() / "many.txt", map));
  ASSERT_TRUE(read_sage_file(fs(), dir.path() / "more.txt", map));
  ASSERT_GT(map.size(), 10000u);
  EXPECT_EQ(snapshot(map), expected);
}

TEST(GroupMap, AFailedFileLeavesNoTrace) {
  // The failing file holds enough new groups to grow the table several
  // times and adds lines to every old group before its last line fails:
  // none of it may reach the map.
  TempDir dir;
  std::string first, failing, after;
  for (int i = 0; i < 1000; ++i) {
    first += std::to_string(i % 500) + ";1;2024;first " + std::to_string(i) + "\n";
  }
  for (int i = 0; i < 40000; ++i) {
    failing += std::to_string(i % 8000) + ";1;2024;failing " + std::to_string(i) + "\n";
  }
  failing += "no entry\n";
  for (int i = 0; i < 500; ++i) {
    after += std::to_string(i) + ";1;2024;after " + std::to_string(i) + "\n";
  }
  dir.write("first.txt", first);
  dir.write("failing.txt", failing);
  dir.write("after.txt", after);

  GroupMap map;
  ASSERT_TRUE(read_sage_file(fs(), dir.path() / "first.txt", map));
  const auto before = snapshot(map);
  ASSERT_FALSE(read_sage_file(fs(), dir.path() / "failing.txt", map));
  EXPECT_EQ(snapshot(map), before);

  ASSERT_TRUE(read_sage_file(fs(), dir.path() / "after.txt", map));
  // Every old group is found again: none was created twice.
  EXPECT_EQ(map.size(), 500u);
  EXPECT_EQ(total_lines(map), 1500u);
  EXPECT_EQ(lines_of(map, GroupKey{"7", "1", "2024"}),
            (Lines{"7;1;2024;first 7", "7;1;2024;first 507", "7;1;2024;after 7"}));
  EXPECT_EQ(map.find({"500", "1", "2024"}), nullptr);
}

TEST(GroupMap, TheLinePlacesOfAScanThatIsNotAddedGoBackToTheArena) {
  // 50,000 lines in blocks of 64 KiB, the last line failing: each scan holds
  // about 400 KiB of line places in the arena until it fails. Scanned 400
  // times, what it held would fill the arena's first block twice over if it
  // stayed. The places of the file that was added stay, and nothing else
  // is put there.
  std::string valid;
  for (int i = 0; i < 50000; ++i) {
    valid += std::to_string(i % 40) + ";1;2024;line " + std::to_string(i) + "\n";
  }
  const std::string failing = valid + "no entry\n";
  constexpr std::size_t SPAN = std::size_t{64} << 10;
  GroupMap map;
  platform::TextArena& arena = map.arena();
  ASSERT_TRUE(map.add(scan_file(valid, arena, SPAN)));
  const std::size_t mapped = arena.mapped_bytes();
  for (int round = 0; round < 400; ++round) {
    ASSERT_EQ(scan_file(failing, arena, SPAN).outcome, FileScan::Outcome::InvalidLine);
  }
  EXPECT_EQ(arena.mapped_bytes(), mapped);
  EXPECT_EQ(total_lines(map), 50000u);
  const Lines seven = lines_of(map, GroupKey{"7", "1", "2024"});
  ASSERT_EQ(seven.size(), 1250u);
  EXPECT_EQ(seven.front(), "7;1;2024;line 7");
  EXPECT_EQ(seven.back(), "7;1;2024;line 49967");
}

}  // namespace
}  // namespace converter::formats::sage
