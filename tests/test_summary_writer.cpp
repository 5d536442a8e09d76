#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>

#include "formats/sage/gather.hpp"
#include "formats/sage/sage.hpp"
#include "support/log_capture.hpp"
#include "support/memory_file_system.hpp"
#include "support/temp_dir.hpp"

namespace converter::formats::sage {
namespace {

using testing::LogCapture;
using testing::MemoryFileSystem;
using testing::TempDir;
using WriteStep = MemoryFileSystem::WriteStep;

platform::FileSystem& os() { return platform::os_file_system(); }

// Reads `inputs` (name, content) from `dir/in` into a map.
void fill(GroupMap& map, const TempDir& dir,
          std::initializer_list<std::pair<std::string, std::string>> inputs) {
  // The inputs go into the subfolder in/, apart from the summaries. A failed ASSERT_TRUE leaves
  // only this helper, not the test that called it.
  for (const auto& [name, content] : inputs) {
    dir.write(std::filesystem::path("in") / name, content);
    ASSERT_TRUE(read_sage_file(os(), dir.path() / "in" / name, map)) << name;
  }
}

TEST(WriteSummaryFiles, ByteExactContentReplacingOldFiles) {
  using Files = std::map<std::string, std::string>;
  // Only the CR directly before a LF belongs to the line end. "ends in CR\r\r\n" is therefore read
  // as a line ending in one CR and written with CRLF behind it, which gives the same bytes again.
  // The unterminated "lone CR\r" keeps its CR too and comes out with "\r\r\n". In the second case
  // 1000 old bytes give way to 14 new ones, so an overwrite without truncation would leave a tail
  // of 'o'.
  const struct {
    const char* what;
    Files before;  // summary files already there
    std::initializer_list<std::pair<std::string, std::string>> inputs;
    Files after;
  } cases[] = {
      {"every line end, groups across files",
       {},
       {{"lf.txt", "12345;3;2024;a\n12345;3;2024;b\n"},
        {"crlf.txt", "678;11;2023;x\r\n678;11;2023;ends in CR\r\r\n"},
        {"last.txt", "678;11;2023;lone CR\r"}},
       {{"Zusammenfassung_12345_3_2024.txt", "12345;3;2024;a\r\n12345;3;2024;b\r\n"},
        {"Zusammenfassung_678_11_2023.txt",
         "678;11;2023;x\r\n678;11;2023;ends in CR\r\r\n678;11;2023;lone CR\r\r\n"}}},
      {"a longer old file replaced, months 3 and 03 kept apart",
       {{"Zusammenfassung_1_3_2024.txt", std::string(1000, 'o')}},
       {{"a.txt", "1;3;2024;new\n1;03;2024;padded\n"}},
       {{"Zusammenfassung_1_3_2024.txt", "1;3;2024;new\r\n"},
        {"Zusammenfassung_1_03_2024.txt", "1;03;2024;padded\r\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, content] : c.before) dir.write(name, content);
    GroupMap map;
    fill(map, dir, c.inputs);
    ASSERT_TRUE(write_summary_files(map, os(), dir.path()));
    Files after;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      // The prefix test passes over the folder in/, which lies beside the summaries and cannot be
      // read as a file.
      if (name.starts_with("Zusammenfassung_")) after[name] = dir.read(name);
    }
    EXPECT_EQ(after, c.after);
  }
}

// Short lines fill the buffer many times over, and one line alone is larger than it. Comparing all
// bytes shows a line lost, doubled or out of order where the buffer is emptied.
TEST(WriteSummaryFiles, LongGroupCrossesTheWriteBuffer) {
  TempDir dir;
  std::string input, expected;
  const std::string big(1500000, 'b');  // longer than the write buffer
  for (int i = 0; i < 20000; ++i) {
    // The line index in each entry makes every line different, so a swap cannot go unnoticed.
    const std::string line = "9;9;2024;" + std::to_string(i) + (i == 7777 ? big : "");
    input += line + "\n";
    expected += line + "\r\n";
  }
  GroupMap map;
  fill(map, dir, {{"a.txt", input}});
  ASSERT_TRUE(write_summary_files(map, os(), dir.path()));
  EXPECT_EQ(dir.read("Zusammenfassung_9_9_2024.txt"), expected);
}

// The client field becomes part of the file name, so a separator in it could lead into another
// folder and a NUL would end the path early for the system. The message quotes the name in escaped
// form: a backslash appears doubled and a NUL as \0. The NUL literal is split so that \0 and the
// following 1 are not read as one octal escape, and its length of 13 is given because the text
// would otherwise stop at the NUL.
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
    const auto result = write_summary_files(map, os(), dir.path());
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().kind(), ConverterErrorKind::IoError);
    EXPECT_EQ(result.error().cause()->display(), c.message);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "Zusammenfassung_a"));
    // This counts only the top level, which is why the folder's own emptiness is checked
    // separately above.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      ++entries;
    }
    EXPECT_EQ(entries, 2u) << "only in/ and the folder";
  }
}

TEST(WriteSummaryFiles, TwoGroupsWithOneNameDoNotOverwriteEachOther) {
  // An underscore in any of the three fields moves the borders that the
  // name shows; each second line passes by the stretch at its end.
  const struct {
    const char* input;
    const char* name;
  } cases[] = {
      {"1_2;3;2024;first\n1;2_3;2024;second 9;9;2024;\n", "Zusammenfassung_1_2_3_2024.txt"},
      {"1;2;3_4;first 9;9;2024;\n1;2_3;4;second 9;9;2024;\n", "Zusammenfassung_1_2_3_4.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GroupMap map;
    fill(map, dir, {{"a.txt", c.input}});
    const auto result = write_summary_files(map, os(), dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().cause()->display(),
              "summary file \"" + std::string(c.name) +
                  "\" was already written for another group in this run");
    // Whichever group came first, its file is complete.
    const std::string content = dir.read(c.name);
    const std::string input = c.input;
    const std::string first = input.substr(0, input.find('\n'));
    const std::string second = input.substr(first.size() + 1, input.size() - first.size() - 2);
    EXPECT_TRUE(content == first + "\r\n" || content == second + "\r\n") << content;
  }
}

// The map is left empty without calling fill, so not even in/ exists and the whole folder can be
// expected to be empty.
TEST(WriteSummaryFiles, EmptyMapWritesNothing) {
  TempDir dir;
  GroupMap map;
  ASSERT_TRUE(write_summary_files(map, os(), dir.path()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Faults of the file system, through the in-memory double.

using platform::IoError;

// Scripts and faults are attached to a path, so this has to match the folder passed to
// write_summary_files plus the name made from the key 1;1;2024.
const std::string SUMMARY = "out/Zusammenfassung_1_1_2024.txt";

// Input and output live in the same in-memory file system; the input stays outside out/.
void fill(GroupMap& map, MemoryFileSystem& fs, const std::string& input) {
  fs.add_file("in.txt", input);
  fs.add_folder("out");
  ASSERT_TRUE(read_sage_file(fs, "in.txt", map));
}

// Each step answers one write call. The short writes take 5 + 1 + 7 = 13 of the 38 bytes, and the
// rest must still follow once the script has run out. An interrupted call is repeated, while a
// call that takes nothing is an error, since repeating it might never end. After an error the file
// keeps exactly the bytes taken before it, such as "1;1;" after four.
TEST(WriteSummaryFilesFaults, WriteCallsThatTakeLessOrFail) {
  const std::string input = "1;1;2024;first line\n1;1;2024;second\n";
  const std::string complete = "1;1;2024;first line\r\n1;1;2024;second\r\n";
  using K = WriteStep::Kind;
  const struct {
    const char* what;
    std::vector<WriteStep> steps;
    std::string error;  // empty when the file is written completely
    std::string content;
  } cases[] = {
      {"short writes", {{K::Take, 5}, {K::Take, 1}, {K::Take, 7}}, "", complete},
      {"interrupted writes", {{K::Interrupt}, {K::Take, 3}, {K::Interrupt}}, "", complete},
      {"a write that takes no bytes",
       {{K::Take, 4}, {K::Take, 0}},
       "failed to write whole buffer",
       complete.substr(0, 4)},
      {"a failing write",
       {{K::Take, 10}, {K::Fail, 0, IoError::from_os(EIO)}},
       IoError::from_os(EIO).display(),
       complete.substr(0, 10)},
  };
  for (const auto& c : cases) {
    MemoryFileSystem fs;
    GroupMap map;
    fill(map, fs, input);
    fs.script_writes(SUMMARY, c.steps);
    // The capture starts after the input was read, so that the checks below concern the write
    // phase.
    const LogCapture log;
    const auto result = write_summary_files(map, fs, "out");
    const auto messages = log.messages();
    ASSERT_FALSE(messages.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what;
      EXPECT_EQ(messages.back(), "    Wrote 2 entries") << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().kind(), ConverterErrorKind::IoError);
      EXPECT_EQ(result.error().cause()->display(), c.error) << c.what;
      // The announcement is the last message: a failed file gets no "Wrote" line.
      EXPECT_EQ(messages.back(), "Writing to file Zusammenfassung_1_1_2024.txt") << c.what;
    }
    EXPECT_EQ(fs.content(SUMMARY), c.content) << c.what;
  }
}

TEST(WriteSummaryFilesFaults, DiskFullAfterTheThirdLineEndsThePhase) {
  MemoryFileSystem fs;
  GroupMap map;
  std::string input;
  for (int i = 0; i < 10; ++i) input += "1;1;2024;line " + std::to_string(i) + "\n";
  for (int i = 0; i < 10; ++i) input += "2;2;2024;line " + std::to_string(i) + "\n";
  fill(map, fs, input);
  // Clients and line numbers have one digit each, so every line takes 17 bytes and the limit of 51
  // is exactly three lines, whichever group is written first.
  const std::size_t line_bytes = std::string("1;1;2024;line 0\r\n").size();
  fs.limit_space(3 * line_bytes);
  const LogCapture log;
  const auto result = write_summary_files(map, fs, "out");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause()->display(), IoError::from_os(ENOSPC).display());
  // The first group's file holds its first three lines; the second is never created.
  ASSERT_EQ(fs.created().size(), 1u);
  const std::string first = fs.created().front();
  // The client is taken from the created file's name, because the test does not assume which group
  // comes first in the map.
  const char client = first[std::string("out/Zusammenfassung_").size()];
  std::string prefix;
  for (int i = 0; i < 3; ++i) {
    // The first operand has to be a std::string; adding a literal to a plain char would be pointer
    // arithmetic.
    prefix += std::string(1, client) + ";" + client + ";2024;line " + std::to_string(i) + "\r\n";
  }
  EXPECT_EQ(fs.content(first), prefix);
  for (const std::string& m : log.messages()) EXPECT_FALSE(m.starts_with("    Wrote")) << m;
}

TEST(WriteSummaryFilesFaults, FailedCreationKeepsTheOldFileAndEndsThePhase) {
  MemoryFileSystem fs;
  GroupMap map;
  fill(map, fs, "1;1;2024;new\n2;2;2024;other\n");
  fs.add_file(SUMMARY, "old content");
  // The creation itself fails, so nothing may have emptied or removed the old file before it.
  fs.fail_create(SUMMARY, IoError::from_os(EACCES));
  const LogCapture log;
  const auto result = write_summary_files(map, fs, "out");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause()->display(), IoError::from_os(EACCES).display());
  EXPECT_EQ(fs.content(SUMMARY), "old content");
  // Whichever group came first, the failed creation was the last thing done.
  EXPECT_EQ(fs.created().back(), "out/Zusammenfassung_1_1_2024.txt");
  const auto messages = log.messages();
  // Two messages belong to the failed file, and the phase's heading comes before them even if that
  // file is the first.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[messages.size() - 2], "Writing to file Zusammenfassung_1_1_2024.txt");
  EXPECT_EQ(messages.back(), "    File already exists, overwriting it");
}

TEST(WriteSummaryFilesFaults, ReplacedFilesAreClosedAndOldOnesKeptWhenThePhaseEnds) {
  // A rerun: every summary file is there, more of them than are closed
  // at once. Whether the phase completes or a write fails in the middle,
  // it returns with every file closed, the files before the failed one
  // replaced and those after it as they were.
  constexpr int GROUPS = 600;
  // The second round fails at position 400: positions 0 to 399 are replaced, 400 is left empty and
  // 401 to 599 keep their old content.
  for (const std::optional<int> failing : {std::optional<int>(), std::optional<int>(400)}) {
    SCOPED_TRACE(failing ? "a write fails" : "no fault");
    MemoryFileSystem fs;
    GroupMap map;
    std::string input;
    for (int client = 0; client < GROUPS; ++client) {
      input += std::to_string(client) + ";1;2024;new\n";
    }
    fill(map, fs, input);
    // Files are expected to be finished in the order the map is iterated, so the position in this
    // list tells on which side of the failed file a name lies.
    std::vector<std::string> names;  // in map order
    for (const Group& group : map) names.push_back(summary_file_name(group.key));
    for (const std::string& name : names) fs.add_file("out/" + name, "old content");
    if (failing) {
      fs.script_writes("out/" + names[*failing],
                       {WriteStep{WriteStep::Kind::Fail, 0, IoError::from_os(EIO)}});
    }
    const auto result = write_summary_files(map, fs, "out");
    EXPECT_EQ(result.has_value(), !failing);
    // This must hold after the failure as well, when files already replaced may still be waiting
    // to be closed.
    EXPECT_EQ(fs.open_files(), 0u);
    for (int at = 0; at < GROUPS; ++at) {
      const std::string& name = names[at];
      // The prefix "Zusammenfassung_" has 16 characters. In "Zusammenfassung_12_1_2024.txt" the
      // next underscore is at 18, so two characters are taken and the client is "12".
      const std::string client = name.substr(16, name.find('_', 16) - 16);
      // The failing file was emptied when it was opened for replacement and its first write took
      // nothing, hence the empty content.
      const std::string expected = !failing || at < *failing ? client + ";1;2024;new\r\n"
                                   : at == *failing          ? ""
                                                             : "old content";
      ASSERT_EQ(fs.content("out/" + name), expected) << at;
    }
  }
}

TEST(WriteSummaryFilesFaults, OneFileAtATimeInMapOrderAndNothingTouchedAfterAFailure) {
  // Every group's file is created or cut only once the file before it is
  // closed, and closed before the next one is opened, whether helper
  // threads gather ahead or not; after a failed write nothing more is
  // touched. Some groups are larger than a write buffer, and every other
  // file is there from an earlier run.
  constexpr int GROUPS = 50;
  constexpr int FAILING = 20;
  for (const auto threading : {platform::Threading::Worker, platform::Threading::CallerOnly}) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(
          std::string(threading == platform::Threading::Worker ? "threads" : "no threads") +
          (fails ? ", a write fails" : ""));
      MemoryFileSystem fs;
      GroupMap map;
      std::string input;
      for (int client = 0; client < GROUPS; ++client) {
        const int lines = client % 7 == 0 ? 400 : 3;
        for (int i = 0; i < lines; ++i) {
          input += std::to_string(client) + ";1;2024;" + std::string(4000, 'x') + "\n";
        }
      }
      fill(map, fs, input);
      std::vector<std::string> paths;  // in map order
      for (const Group& group : map) paths.push_back("out/" + summary_file_name(group.key));
      for (int at = 0; at < GROUPS; at += 2) fs.add_file(paths[at], "old content");
      if (fails) {
        fs.script_writes(paths[FAILING],
                         {WriteStep{WriteStep::Kind::Take, 100},
                          WriteStep{WriteStep::Kind::Fail, 0, IoError::from_os(EIO)}});
      }
      const auto result = write_summary_files(map, fs, "out", {}, {.threading = threading});
      EXPECT_EQ(result.has_value(), !fails);
      EXPECT_EQ(fs.open_files(), 0u);

      int at = 0;
      bool open = false;
      for (const std::string& event : fs.events()) {
        ASSERT_LT(at, GROUPS) << event;
        const std::string& path = paths[at];
        if (!open) {
          ASSERT_EQ(event, (at % 2 == 0 ? "cut " : "create ") + path);
          open = true;
        } else if (event == "close " + path) {
          open = false;
          ++at;
        } else {
          ASSERT_EQ(event, "write " + path);
        }
      }
      EXPECT_FALSE(open);
      EXPECT_EQ(at, fails ? FAILING + 1 : GROUPS);
      for (int later = at; later < GROUPS; ++later) {
        EXPECT_EQ(fs.content(paths[later]),
                  later % 2 == 0 ? std::optional<std::string>("old content") : std::nullopt);
      }
    }
  }
}

TEST(WriteSummaryFilesFaults, ASummaryFileThatWasReadAsInputIsNotCut) {
  // The second group's name leads to a file the read phase read: the phase
  // ends there, the file keeps its content, the first file is complete and
  // the third group gets no file.
  MemoryFileSystem fs;
  GroupMap map;
  fill(map, fs, "1;1;2024;a\n2;1;2024;b\n3;1;2024;c\n");
  std::vector<std::string> names;  // in map order
  for (const Group& group : map) names.push_back(summary_file_name(group.key));
  fs.add_file("out/" + names[1], "an input\n");
  const platform::FileIdentities inputs = {fs.identity("in.txt"), fs.identity("out/" + names[1])};
  const LogCapture log;
  const auto result = write_summary_files(map, fs, "out", inputs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause()->display(),
            "summary file \"" + names[1] + "\" is an input file of this run");
  EXPECT_EQ(fs.content("out/" + names[0]), names[0].substr(16, 1) + ";1;2024;" +
                                               std::string(1, char('a' + names[0][16] - '1')) +
                                               "\r\n");
  EXPECT_EQ(fs.content("out/" + names[1]), "an input\n");
  EXPECT_EQ(fs.content("out/" + names[2]), std::nullopt);
  const auto messages = log.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Writing to file " + names[1]);
  EXPECT_EQ(messages.back(), "    File already exists, overwriting it");
}

// Two summary names that lead to one file: the file is written for the
// group that came first, whole, and the phase ends at the second, whichever
// way the names meet: a link from the later name to the earlier, one from
// the earlier to the later, or names that differ only in letter case where
// the file system ignores it.
TEST(WriteSummaryFilesFaults, AFileWrittenForOneGroupIsNotWrittenForAnother) {
  const struct {
    const char* what;
    std::string input;
    bool fold_case;
    int link_from, link_to;  // indexes in map order; -1: no link
  } cases[] = {
      {"a link to the earlier name", "1;1;2024;a\n2;1;2024;b\n3;1;2024;c\n", false, 1, 0},
      {"a link to the later name", "1;1;2024;a\n2;1;2024;b\n3;1;2024;c\n", false, 0, 1},
      {"names that differ in case", "A1;1;2024;a\na1;1;2024;b\n", true, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    if (c.fold_case) fs.fold_case();
    GroupMap map;
    fill(map, fs, c.input);
    std::vector<std::string> names;  // in map order
    std::vector<std::string> lines;
    for (const Group& group : map) {
      names.push_back(summary_file_name(group.key));
      lines.push_back(std::string(*group.lines.begin()) + "\r\n");
    }
    if (c.link_from >= 0) fs.add_link("out/" + names[c.link_from], names[c.link_to]);
    const auto result = write_summary_files(map, fs, "out", {fs.identity("in.txt")});
    ASSERT_FALSE(result);
    // The second group to reach the file is refused before it is cut.
    const int second = c.link_from >= 0 ? std::max(c.link_from, c.link_to) : 1;
    EXPECT_EQ(
        result.error().cause()->display(),
        "summary file \"" + names[second] + "\" was already written for another group in this run");
    const std::string file = c.link_from >= 0 ? names[c.link_to] : names[0];
    EXPECT_EQ(fs.content("out/" + file), lines[0]);
    if (names.size() > 2) {
      EXPECT_EQ(fs.content("out/" + names[2]), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace converter::formats::sage
