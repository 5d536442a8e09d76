#include <gtest/gtest.h>

#include "formats/sage.hpp"
#include "support/temp_dir.hpp"

namespace converter::formats::sage {
namespace {

using testing::ScopedCwd;
using testing::TempDir;

// Reads `inputs` (name, content) from `dir/in` into a map.
void fill(GroupMap& map, const TempDir& dir,
          std::initializer_list<std::pair<std::string, std::string>> inputs) {
  for (const auto& [name, content] : inputs) {
    dir.write(std::filesystem::path("in") / name, content);
    ASSERT_TRUE(read_sage_file(dir.path() / "in" / name, map)) << name;
  }
}

TEST(WriteSummaryFiles, ByteExactContent) {
  TempDir dir;
  GroupMap map;
  fill(map, dir,
       {{"lf.txt", "12345;3;2024;a\n12345;3;2024;b\n"},
        {"crlf.txt", "678;11;2023;x\r\n678;11;2023;ends in CR\r\r\n"},
        {"last.txt", "678;11;2023;lone CR\r"}});
  const ScopedCwd cwd(dir.path());
  ASSERT_TRUE(write_summary_files(map));
  EXPECT_EQ(dir.read("Zusammenfassung_12345_3_2024.txt"), "12345;3;2024;a\r\n12345;3;2024;b\r\n");
  EXPECT_EQ(dir.read("Zusammenfassung_678_11_2023.txt"),
            "678;11;2023;x\r\n678;11;2023;ends in CR\r\r\n678;11;2023;lone CR\r\r\n");
}

TEST(WriteSummaryFiles, ReplacesALongerOldFileAndKeepsMonthsApart) {
  TempDir dir;
  dir.write("Zusammenfassung_1_3_2024.txt", std::string(1000, 'o'));
  GroupMap map;
  fill(map, dir, {{"a.txt", "1;3;2024;new\n1;03;2024;padded\n"}});
  const ScopedCwd cwd(dir.path());
  ASSERT_TRUE(write_summary_files(map));
  EXPECT_EQ(dir.read("Zusammenfassung_1_3_2024.txt"), "1;3;2024;new\r\n");
  EXPECT_EQ(dir.read("Zusammenfassung_1_03_2024.txt"), "1;03;2024;padded\r\n");
}

TEST(WriteSummaryFiles, LongGroupCrossesTheWriteBuffer) {
  TempDir dir;
  std::string input, expected;
  const std::string big(300000, 'b');  // longer than the write buffer
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "9;9;2024;" + std::to_string(i) + (i == 7777 ? big : "");
    input += line + "\n";
    expected += line + "\r\n";
  }
  GroupMap map;
  fill(map, dir, {{"a.txt", input}});
  const ScopedCwd cwd(dir.path());
  ASSERT_TRUE(write_summary_files(map));
  EXPECT_EQ(dir.read("Zusammenfassung_9_9_2024.txt"), expected);
}

TEST(WriteSummaryFiles, RefusedNamesCreateNothing) {
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"a/1;1;2024;x\n",
       R"(summary file name "Zusammenfassung_a/1_1_2024.txt" holds a path separator)"},
      {"a\\1;1;2024;x\n",
       R"(summary file name "Zusammenfassung_a\\1_1_2024.txt" holds a path separator)"},
      {std::string("a\0"
                   "1;1;2024;x\n",
                   13),
       R"(summary file name "Zusammenfassung_a\01_1_2024.txt" holds a NUL byte)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Without the check, the first case would write into this folder.
    std::filesystem::create_directory(dir.path() / "Zusammenfassung_a");
    GroupMap map;
    fill(map, dir, {{"in.txt", c.line}});
    const ScopedCwd cwd(dir.path());
    const auto result = write_summary_files(map);
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().kind(), ConverterErrorKind::IoError);
    EXPECT_EQ(result.error().cause()->display(), c.message);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "Zusammenfassung_a"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      ++entries;
    }
    EXPECT_EQ(entries, 2u) << "only in/ and the folder";
  }
}

TEST(WriteSummaryFiles, FolderInTheWayEndsThePhase) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "Zusammenfassung_1_1_2024.txt");
  GroupMap map;
  fill(map, dir, {{"a.txt", "1;1;2024;x\n"}});
  const ScopedCwd cwd(dir.path());
  const auto result = write_summary_files(map);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause()->display(), "Is a directory (os error 21)");
}

TEST(WriteSummaryFiles, TwoGroupsWithOneNameDoNotOverwriteEachOther) {
  TempDir dir;
  GroupMap map;
  // The second line passes by the stretch at its end.
  fill(map, dir, {{"a.txt", "1_2;3;2024;first\n1;2_3;2024;second 9;9;2024;\n"}});
  const ScopedCwd cwd(dir.path());
  const auto result = write_summary_files(map);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().cause()->display(),
      R"(summary file "Zusammenfassung_1_2_3_2024.txt" was already written for another group in this run)");
  // Whichever group came first, its file is complete.
  const std::string content = dir.read("Zusammenfassung_1_2_3_2024.txt");
  EXPECT_TRUE(content == "1_2;3;2024;first\r\n" || content == "1;2_3;2024;second 9;9;2024;\r\n")
      << content;
}

TEST(WriteSummaryFiles, EmptyMapWritesNothing) {
  TempDir dir;
  GroupMap map;
  const ScopedCwd cwd(dir.path());
  ASSERT_TRUE(write_summary_files(map));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace converter::formats::sage
