#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <random>

#include "formats/sage/sage.hpp"
#include "support/reference.hpp"
#include "support/temp_dir.hpp"

namespace converter::formats::sage {
namespace {

using testing::TempDir;

platform::FileSystem& fs() { return platform::os_file_system(); }

using Lines = std::vector<std::string>;

TEST(EntryLine, ExamplesAndKeys) {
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
  const char alphabet[] = {'0', '1', '9', ';', ';', ';', 'a', ' ', '\r', '\xC3', '\xBC'};
  for (int round = 0; round < 300000; ++round) {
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
  EXPECT_EQ(hash(key), hash(GroupKeyView{"12345", "3", "2024"}));
}

Lines lines_of(const GroupMap& map, const GroupKey& key) {
  const auto* lines = map.find(key);
  if (lines == nullptr) return {};
  return Lines(lines->begin(), lines->end());
}

std::size_t total_lines(const GroupMap& map) {
  std::size_t n = 0;
  for (const auto& group : map) n += group.lines.size();
  return n;
}

TEST(ReadSageFile, GroupsAcrossFilesInReadingOrder) {
  TempDir dir;
  dir.write("a.txt", "1;3;2024;a1\r\n2;3;2024;b1\r\n1;3;2024;a2\r\n");
  dir.write("b.txt", "1;3;2024;a3\n1;03;2024;other month\n1;3;2024;a2");
  GroupMap map;
  ASSERT_TRUE(read_sage_file(fs(), dir.path() / "a.txt", map));
  ASSERT_TRUE(read_sage_file(fs(), dir.path() / "b.txt", map));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(lines_of(map, {"1", "3", "2024"}),
            (Lines{"1;3;2024;a1", "1;3;2024;a2", "1;3;2024;a3", "1;3;2024;a2"}));
  EXPECT_EQ(lines_of(map, {"2", "3", "2024"}), (Lines{"2;3;2024;b1"}));
  EXPECT_EQ(lines_of(map, {"1", "03", "2024"}), (Lines{"1;03;2024;other month"}));
}

TEST(ReadSageFile, EveryErrorLeavesTheMapUntouched) {
  TempDir dir;
  dir.write("good.txt", "1;1;2024;kept\n");
  dir.write("late_fault.txt", "1;1;2024;x\n2;2;2024;y\nnot an entry");
  dir.write("blank.txt", "1;1;2024;x\n\n");
  dir.write("latin1.txt", "1;1;2024;M\xFCller\n");
  // What may stand in a listed file's place by the time it is opened: none
  // of it is waited on, followed or read.
  std::filesystem::create_directory(dir.path() / "folder.txt");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.txt").c_str(), 0600), 0);
  dir.write("outside/secret", "1;1;2024;not below the folder\n");
  std::filesystem::create_symlink(dir.path() / "outside/secret", dir.path() / "link.txt");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.txt");

  GroupMap map;
  ASSERT_TRUE(read_sage_file(fs(), dir.path() / "good.txt", map));
  const struct {
    std::string name;
    ConverterErrorKind kind;
    std::string text;  // the line, or the I/O error's display
  } cases[] = {
      {"late_fault.txt", ConverterErrorKind::InvalidLine, "not an entry"},
      {"blank.txt", ConverterErrorKind::InvalidLine, ""},
      {"latin1.txt", ConverterErrorKind::IoError, "stream did not contain valid UTF-8"},
      {"missing.txt", ConverterErrorKind::IoError, "No such file or directory (os error 2)"},
      {"folder.txt", ConverterErrorKind::IoError, "not a regular file"},
      {"fifo.txt", ConverterErrorKind::IoError, "not a regular file"},
      {"link.txt", ConverterErrorKind::IoError, "not a regular file"},
      {"zero.txt", ConverterErrorKind::IoError, "not a regular file"},
  };
  for (const auto& c : cases) {
    const auto result = read_sage_file(fs(), dir.path() / c.name, map);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    const std::string text = c.kind == ConverterErrorKind::IoError
                                 ? result.error().cause()->display()
                                 : std::string(result.error().text());
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(lines_of(map, {"1", "1", "2024"}), Lines{"1;1;2024;kept"});
  }
}

TEST(ReadSageFile, EmptyFileAndByteOrderMark) {
  TempDir dir;
  dir.write("empty.txt", "");
  dir.write("bom.txt",
            "\xEF\xBB\xBF"
            "5;1;2024;first\n5;1;2024;second\n");
  GroupMap map;
  ASSERT_TRUE(read_sage_file(fs(), dir.path() / "empty.txt", map));
  EXPECT_TRUE(map.empty());
  ASSERT_TRUE(read_sage_file(fs(), dir.path() / "bom.txt", map));
  EXPECT_EQ(lines_of(map, {"\xEF\xBB\xBF"
                           "5",
                           "1", "2024"}),
            Lines{"\xEF\xBB\xBF"
                  "5;1;2024;first"});
  EXPECT_EQ(lines_of(map, {"5", "1", "2024"}), Lines{"5;1;2024;second"});
}

// Every group with its lines, sorted, and whether iteration met each once.
std::map<std::string, Lines> snapshot(const GroupMap& map);

TEST(ReadSageFile, ManyGroupsInOneFile) {
  // Thousands of groups, so that lines are looked up several at a time: the
  // same key twice in a row, twice within a few lines, new keys among old
  // ones, and a second file adding to the groups of the first.
  TempDir dir;
  std::map<std::string, Lines> expected;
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
        expected[GroupKey::from_line(line).display()].push_back(line);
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

// Every group with its lines, sorted, and whether iteration met each once.
std::map<std::string, Lines> snapshot(const GroupMap& map) {
  std::map<std::string, Lines> s;
  for (const auto& [key, lines] : map) {
    EXPECT_TRUE(s.emplace(key.display(), Lines(lines.begin(), lines.end())).second);
  }
  EXPECT_EQ(s.size(), map.size());
  return s;
}

TEST(GroupMapTest, AFailedFileTakesBackGroupsBlocksAndSlots) {
  // The failing file adds enough to grow the table several times (so that
  // its new groups sit in the probe runs of old ones) and to chain new
  // blocks onto old lists, before its last line fails.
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
  EXPECT_EQ(lines_of(map, {"7", "1", "2024"}),
            (Lines{"7;1;2024;first 7", "7;1;2024;first 507", "7;1;2024;after 7"}));
  EXPECT_EQ(map.find({"500", "1", "2024"}), nullptr);
}

}  // namespace
}  // namespace converter::formats::sage
