// Whole conversions through the built converter: discovery, grouping,
// statistics and summary files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "e2e/runner.hpp"
#include "support/temp_dir.hpp"

namespace converter::testing {
namespace {

using Lines = std::vector<std::string>;

// Matching lines keep their log order and their duplicates. CountsAgreeAndASecondRunOverwrites
// depends on that order when it pairs group lines with file lines by index.
Lines starting_with(const Lines& lines, std::string_view prefix) {
  Lines out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// The number in a line such as "    Found 3 entries".
std::uint64_t number_in(const std::string& line, std::string_view before) {
  // `before` has to occur in the line and be followed directly by the digits. std::stoull stops at
  // the first character that is no digit, so "    Found 3 entries" with "Found " gives 3.
  const std::size_t at = line.find(before);
  return std::stoull(line.substr(at + before.size()));
}

// Every input file has the same key, 1;1;2024, so all accepted lines meet in one summary. The text
// after the key names the file a line came from, which shows what was read even where two files
// share a name.
TEST(Conversion, DiscoveryRules) {
  TempDir dir;
  const std::string entry = "1;1;2024;";
  dir.write("a.TXT", entry + "upper\n");
  dir.write("a.Txt", entry + "mixed\n");
  dir.write(".txt", entry + "dot only\n");
  dir.write("a.txt.bak", entry + "bak\n");
  // Names that begin with "Zusammenfassung" are expected to be left out in subfolders too. The
  // lower-case prefix two lines below is expected to be read, so the comparison is case-sensitive.
  dir.write("deep/er/Zusammenfassung_1_1_2024.txt", entry + "old summary\n");
  dir.write("deep/ZusammenfassungAlt.txt", entry + "alt\n");
  dir.write("deep/zusammenfassung_x.txt", entry + "lower case prefix\n");
  dir.write("x.txt/inner.txt", entry + "inside a folder named x.txt\n");
  dir.write("one/a.txt", entry + "first a\n");
  dir.write("two/a.txt", entry + "second a\n");
  dir.write("elsewhere/target.txt", entry + "target\n");
  // The single byte E9 is not valid UTF-8. The file must still be read, and its name is expected
  // in the log with U+FFFD (EF BF BD) in place of that byte.
  dir.write("caf\xE9.txt", entry + "latin1 name\n");
  // Names that begin with two dots are names like any other, not "..".
  dir.write("..a.txt", entry + "two dots\n");
  dir.write("..sub/b.txt", entry + "in a folder of two dots\n");
  if (testing_windows_build()) {
    std::cout << "[  NOTE    ] Wine shows Unix symbolic links as the files they lead to and "
                 "FIFOs as files; links and FIFOs are left out under Wine\n";
  } else {
    // If links were followed, the line "target" would turn up more than once in the summary, and
    // the log would name link.txt or a second target.txt.
    std::filesystem::create_symlink(dir.path() / "elsewhere/target.txt", dir.path() / "link.txt");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linkdir.txt");
    // Nothing ever writes to this FIFO, so a converter that opened it for reading in the ordinary
    // way would block until the run's timeout.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.txt").c_str(), 0600), 0);
  }

  const RunResult run = run_converter(dir.path());
  ASSERT_EQ(run.exit_status, 0) << run;
  const Lines log = without_log_file(messages(run.out));
  Lines read = starting_with(log, "Reading file ");
  // Sorted because the test fixes no order for the folders and files that are visited. The summary
  // lines below are sorted for the same reason.
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (Lines{"Reading file ..a.txt", "Reading file .txt", "Reading file a.txt",
                         "Reading file a.txt", "Reading file b.txt",
                         "Reading file caf\xEF\xBF\xBD.txt", "Reading file inner.txt",
                         "Reading file target.txt", "Reading file zusammenfassung_x.txt"}));
  // Nine files from the list above plus the run's own log.txt, whose lines without_log_file
  // removed from `log` but which the converter still counts.
  EXPECT_NE(std::find(log.begin(), log.end(), "Reading files finished; read a total of 10 files"),
            log.end());

  std::string summary = dir.read("Zusammenfassung_1_1_2024.txt");
  Lines lines;
  for (std::size_t p = 0; p < summary.size();) {
    // The inputs end their lines with LF alone, while the summary is expected to use CR LF, so
    // each step goes two bytes past the end of a line.
    const std::size_t e = summary.find("\r\n", p);
    lines.push_back(summary.substr(p, e - p));
    p = e + 2;
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (Lines{"1;1;2024;dot only", "1;1;2024;first a", "1;1;2024;in a folder of two dots",
                   "1;1;2024;inside a folder named x.txt", "1;1;2024;latin1 name",
                   "1;1;2024;lower case prefix", "1;1;2024;second a", "1;1;2024;target",
                   "1;1;2024;two dots"}));
}

// The first line of bad.txt and all but one byte of latin1.txt are fine, yet nothing of either may
// reach the summary: one bad line or byte rejects the whole file.
TEST(Conversion, RejectedAndUnreadableFilesAreSkipped) {
  TempDir dir;
  dir.write("good.txt", "5;5;2025;kept\n");
  dir.write("bad.txt", "5;5;2025;x\nHeader;of;another;format\n");
  dir.write("latin1.txt", "5;5;2025;M\xFCller\n");
  const RunResult run = run_converter(dir.path());
  ASSERT_EQ(run.exit_status, 0);
  const Lines log = without_log_file(messages(run.out));
  // Returns up to two log lines that follow the named file's "Reading file" line, fewer at the end
  // of the log.
  const auto after = [&](const std::string& name) {
    const auto it = std::find(log.begin(), log.end(), "Reading file " + name);
    EXPECT_NE(it, log.end()) << name;
    return Lines(it + 1, std::min(it + 3, log.end()));
  };
  EXPECT_EQ(
      after("bad.txt")[0],
      "    Error while reading file, skipping it: Line is invalid \"Header;of;another;format\"");
  EXPECT_EQ(
      after("latin1.txt"),
      (Lines{"    Error while reading file, skipping it: stream did not contain valid UTF-8",
             "    Error while reading file, skipping it: stream did not contain valid UTF-8"}));
  EXPECT_EQ(dir.read("Zusammenfassung_5_5_2025.txt"), "5;5;2025;kept\r\n");

  // Root may read a file whatever its mode, so mode 0 would provoke no error there. As with
  // latin1.txt above, the error is expected twice in the log.
  if (::geteuid() != 0) {
    dir.write("locked.txt", "5;5;2025;x\n");
    ::chmod((dir.path() / "locked.txt").c_str(), 0);
    const RunResult again = run_converter(dir.path());
    const Lines second = messages(again.out);
    EXPECT_EQ(
        std::count(second.begin(), second.end(),
                   "    Error while reading file, skipping it: Permission denied (os error 13)"),
        2);
  }
}

TEST(Conversion, CountsAgreeAndASecondRunOverwrites) {
  TempDir dir;
  std::string a, b;
  for (int i = 0; i < 300; ++i) {
    // The remainders by 7 and by 12 share no factor, so the pairs repeat only after 84 lines and
    // 300 lines reach all 84 groups. In b.txt, 5 and 9 give 45 groups in the same way, and the
    // other year keeps them apart from those of a.txt.
    a += std::to_string(100 + i % 7) + ";" + std::to_string(1 + i % 12) + ";2024;a" +
         std::to_string(i) + "\r\n";
    b += std::to_string(100 + i % 5) + ";0" + std::to_string(1 + i % 9) + ";2023;b" +
         std::to_string(i) + "\n";
  }
  dir.write("in/a.txt", a);
  dir.write("in/deeper/b.txt", b);

  std::map<std::string, std::string> first_contents;
  for (int round = 0; round < 2; ++round) {
    const RunResult run = run_converter(dir.path());
    ASSERT_EQ(run.exit_status, 0) << run;
    const Lines log = without_log_file(messages(run.out));
    std::uint64_t found = 0, grouped = 0, wrote = 0;
    // The four leading spaces matter: they keep out the line "Found a total of 600 entries", which
    // would otherwise be passed to number_in and has no digit right after "Found ".
    for (const auto& l : starting_with(log, "    Found ")) found += number_in(l, "Found ");
    for (const auto& l : starting_with(log, "    Group "))
      grouped += number_in(l, "found a total of ");
    for (const auto& l : starting_with(log, "    Wrote ")) wrote += number_in(l, "Wrote ");
    EXPECT_EQ(found, 600u);
    EXPECT_EQ(grouped, 600u);
    EXPECT_EQ(wrote, 600u);
    EXPECT_NE(std::find(log.begin(), log.end(), "Found a total of 600 entries"), log.end());

    // Group lines and summary files come in the same order.
    const Lines groups = starting_with(log, "    Group ");
    const Lines files = starting_with(log, "Writing to file ");
    ASSERT_EQ(groups.size(), files.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // "    Group Mandantennummer: M; Monat: MM; Jahr: J: found ..."
      const std::string& g = groups[i];
      // "    Group Mandantennummer: " is 27 characters long, so the value runs from there to the
      // first semicolon.
      const std::string m = g.substr(27, g.find(';') - 27);
      EXPECT_TRUE(files[i].starts_with("Writing to file Zusammenfassung_" + m + "_"))
          << g << " / " << files[i];
    }
    const auto overwrites = starting_with(log, "    File already exists, overwriting it").size();
    // The second round must overwrite each summary exactly once. That `found` stays at 600 also
    // shows that the first round's summaries are not read as input.
    EXPECT_EQ(overwrites, round == 0 ? 0u : files.size());

    for (const auto& f : files) {
      // "Writing to file " is 16 characters long; the rest of the line is the file's name.
      const std::string name = f.substr(16);
      if (round == 0) {
        first_contents[name] = dir.read(name);
      } else {
        EXPECT_EQ(dir.read(name), first_contents[name]) << name;
      }
    }
  }
  // The map is keyed by file name, so two groups written to one name would make it smaller than 84
  // + 45 = 129.
  EXPECT_EQ(first_contents.size(), 84u + 45u);
}

TEST(SlowConversion, EightMillionLinesOfOneGroup) {
  // Enough lines that the store of line positions grows through every size
  // of its chunks and then some.
  TempDir dir;
  std::string big;
  big.reserve(80'000'000);
  // Each line is 10 bytes, which gives the 80,000,000 reserved above. In the summary LF becomes CR
  // LF, hence 11 bytes a line in the size check below.
  for (int i = 0; i < 8'000'000; ++i) big += "1;1;2024;\n";
  dir.write("big.txt", big);
  big.clear();
  const RunResult run = run_converter(dir.path());
  ASSERT_EQ(run.exit_status, 0) << run;
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "Zusammenfassung_1_1_2024.txt"),
            8'000'000u * 11u);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n') > 0, true);
  EXPECT_NE(run.out.find("    Wrote 8000000 entries\n"), std::string::npos);
}

TEST(Conversion, UmlautsInFileNamesAndKeys) {
  TempDir dir;
  // The literals are split because a hex escape takes every hex digit after it: without the break,
  // the "1" after \x84 and the "e" after \x9F would become part of the escape.
  dir.write("B\xC3\xBCro/M\xC3\xA4rz \xC3\x9C.txt",
            "\xC3\x84"
            "1;3;2024;Gr\xC3\xBC\xC3\x9F"
            "e\r\n");
  const RunResult run = run_converter(dir.path());
  ASSERT_EQ(run.exit_status, 0) << run;
  const Lines log = messages(run.out);
  EXPECT_NE(std::find(log.begin(), log.end(), "Reading file M\xC3\xA4rz \xC3\x9C.txt"), log.end());
  EXPECT_EQ(dir.read("Zusammenfassung_\xC3\x84"
                     "1_3_2024.txt"),
            "\xC3\x84"
            "1;3;2024;Gr\xC3\xBC\xC3\x9F"
            "e\r\n");
}

// Names that one file system takes and the other refuses or merges.
TEST(Conversion, SummaryNamesThePlatformCannotHoldAreRefused) {
  const struct {
    std::string input;
    std::string windows_error;  // empty: Windows writes it too
  } cases[] = {
      {"a:1;1;2024;stream\n",
       R"(summary file name "Zusammenfassung_a:1_1_2024.txt" holds a character that is not allowed in a file name)"},
      {"a?1;1;2024;x\n",
       R"(summary file name "Zusammenfassung_a?1_1_2024.txt" holds a character that is not allowed in a file name)"},
      {"a1;1;2024;lower\nA1;1;2024;upper\n", "was already written for another group in this run"},
      {"a b1;1;2024;space\n", ""},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's summaries out of the checks of the next.
    TempDir dir;
    dir.write("in.txt", c.input);
    const RunResult run = run_converter(dir.path());
    // Only the Windows build is expected to refuse these names. On Linux each case must succeed,
    // including a1 and A1, whose file names differ only in case.
    if (testing_windows_build() && !c.windows_error.empty()) {
      EXPECT_EQ(run.exit_status, 1) << c.input;
      EXPECT_NE(run.err.find(c.windows_error), std::string::npos) << run.err;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        // No file of an alternate stream or a half name; one complete file at most.
        const std::string name = e.path().filename().string();
        if (name.starts_with("Zusammenfassung")) {
          // In the a1/A1 case the first group's file may already be complete when the second is
          // refused. With a forbidden character, no summary may exist at all.
          EXPECT_TRUE(c.windows_error.starts_with("was already")) << name;
        }
        EXPECT_EQ(name.find(':'), std::string::npos) << name;
      }
    } else {
      EXPECT_EQ(run.exit_status, 0) << c.input << run;
    }
  }
}

}  // namespace
}  // namespace converter::testing
