#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "formats/sage/sage.hpp"
#include "support/map_snapshot.hpp"
#include "support/temp_dir.hpp"

namespace converter::formats::sage {
namespace {

using testing::TempDir;

platform::FileSystem& fs() { return platform::os_file_system(); }

using Lines = std::vector<std::string>;

using reference::lines_of;

TEST(ReadSageFile, GroupsLinesAcrossFilesInReadingOrder) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    const char* what;
    std::vector<std::string> files;  // read in this order
    reference::Groups groups;        // the key's three fields, and the group's lines
  } cases[] = {
      {"two files, every line end",
       {"1;3;2024;a1\r\n2;3;2024;b1\r\n1;3;2024;a2\r\n",
        "1;3;2024;a3\n1;03;2024;other month\n1;3;2024;a2"},
       {{{"1", "3", "2024"}, {"1;3;2024;a1", "1;3;2024;a2", "1;3;2024;a3", "1;3;2024;a2"}},
        {{"2", "3", "2024"}, {"2;3;2024;b1"}},
        {{"1", "03", "2024"}, {"1;03;2024;other month"}}}},
      {"an empty file", {""}, {}},
      // The byte order mark is part of the first line's client number.
      {"a byte order mark",
       {bom + "5;1;2024;first\n5;1;2024;second\n"},
       {{{bom + "5", "1", "2024"}, {bom + "5;1;2024;first"}},
        {{"5", "1", "2024"}, {"5;1;2024;second"}}}},
  };
  // Read whole, and read as a large file is: in parts of a few bytes, on
  // the worker queue.
  const Options whole{};
  const Options in_parts{.parts = {.split = 1, .part = 7}};
  for (const auto& c : cases) {
    for (const Options& options : {whole, in_parts}) {
      SCOPED_TRACE(std::string(c.what) + (options.parts.split == 1 ? ", in parts" : ", whole"));
      TempDir dir;
      GroupMap map;
      for (std::size_t i = 0; i < c.files.size(); ++i) {
        const std::string name = std::to_string(i) + ".txt";
        dir.write(name, c.files[i]);
        ASSERT_TRUE(read_sage_file(fs(), dir.path() / name, map, options));
      }
      EXPECT_EQ(reference::snapshot(map), c.groups);
    }
  }
}

TEST(ReadSageFile, EveryErrorLeavesTheMapUntouched) {
  TempDir dir;
  dir.write("good.txt", "1;1;2024;kept\n");
  // Two good lines precede the fault. The first belongs to the group already in the map, the
  // second would open a new one, so storing lines before the whole file is checked would show
  // either way.
  dir.write("late_fault.txt", "1;1;2024;x\n2;2;2024;y\nnot an entry");
  dir.write("blank.txt", "1;1;2024;x\n\n");
  dir.write("latin1.txt", "1;1;2024;M\xFCller\n");
  // What may stand in a listed file's place by the time it is opened: none
  // of it is waited on, followed or read.
  std::filesystem::create_directory(dir.path() / "folder.txt");
  // A FIFO without a writer blocks an ordinary open for reading, so a reader that opened it that
  // way would hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.txt").c_str(), 0600), 0);
  dir.write("outside/secret", "1;1;2024;not below the folder\n");
  std::filesystem::create_symlink(dir.path() / "outside/secret", dir.path() / "link.txt");
  // Reading /dev/zero never reaches an end.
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
    // An I/O error is told by its cause, an invalid line by its own text, which is empty for the
    // blank line.
    const std::string text = c.kind == ConverterErrorKind::IoError
                                 ? result.error().cause()->display()
                                 : std::string(result.error().text());
    EXPECT_EQ(text, c.text) << c.name;
    // The size would reveal a new group 2;2;2024; the next check would reveal a line added to the
    // kept group.
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(lines_of(map, GroupKey{"1", "1", "2024"}), Lines{"1;1;2024;kept"});
  }
}

}  // namespace
}  // namespace converter::formats::sage
