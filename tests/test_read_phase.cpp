#include <gtest/gtest.h>

#include <cerrno>

#include "formats/sage/sage.hpp"
#include "support/log_capture.hpp"
#include "support/memory_file_system.hpp"

namespace converter::formats {
namespace {

using platform::EntryKind;
using testing::LogCapture;
using testing::MemoryFileSystem;
using Lines = std::vector<std::string>;

TEST(ReadFiles, WalkOrderFiltersAndAFileThatVanishesBeforeItIsRead) {
  MemoryFileSystem fs;
  fs.add_file("sub/one.txt", "3;3;2024;kept\n");
  fs.add_file("sub/two.txt", "4;4;2024;gone\n");
  fs.add_file("sub/deeper/Zusammenfassung_3_3_2024.txt", "3;3;2024;old summary\n");
  fs.add_file("z.txt", "3;3;2024;later\n");
  fs.add_file("a.TXT", "3;3;2024;wrong ending\n");
  fs.add_entry("link.txt", EntryKind::Link);
  fs.add_entry("fifo.txt", EntryKind::Other);
  fs.vanish_on_read("sub/two.txt");

  const LogCapture log;
  sage::GroupMap map;
  ASSERT_TRUE(read_files(fs, ".", map));
  const std::string gone =
      std::string(SKIP_FILE_PREFIX) + platform::IoError::from_os(ENOENT).display();
  EXPECT_EQ(
      log.messages(),
      (Lines{"#### Reading files:", "Reading file one.txt", "    Found 1 entries",
             "Reading file two.txt", gone, gone, "Reading file z.txt", "    Found 1 entries",
             "Reading files finished; read a total of 3 files",
             "#### Statistics:", "Found a total of 2 entries", "Found a total of 1 groups",
             "    Group Mandantennummer: 3; Monat: 3; Jahr: 2024: found a total of 2 entries"}));
  const sage::LineList* lines = map.find({"3", "3", "2024"});
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(Lines(lines->begin(), lines->end()), (Lines{"3;3;2024;kept", "3;3;2024;later"}));
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace converter::formats
