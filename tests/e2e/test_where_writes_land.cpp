// Where the converter's bytes land: summary files and log.txt only inside
// the working folder, judged on what is opened while links move; never into
// an input of the run; a file-size limit and a missing standard error
// cost nothing but what they must.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/runner.hpp"
#include "support/temp_dir.hpp"

namespace converter::testing {
namespace {

using Lines = std::vector<std::string>;

const std::string SUMMARY = "Zusammenfassung_1_1_2024.txt";

std::string summary_error(std::string_view cause) {
  return "Error: IoError occurred\n\nCaused by:\n    " + std::string(cause) + "\n";
}

// A link at a summary name that another program moves to a file outside
// the working folder right after the converter read it: the bytes go where
// the link led when it was read, and the file outside keeps its content.
TEST(WhereWritesLand, ALinkMovedWhileItIsFollowedSendsNoByteOutside) {
  if (testing_windows_build()) GTEST_SKIP() << "Wine shows a Unix link as the file it leads to";
  for (const bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "the link's target exists" : "a link to nothing");
    TempDir dir;
    const auto exports = dir.path() / "office/exports";
    dir.write("office/exports/in.txt", "1;1;2024;x\n1;1;2024;y\n");
    const std::string outside = "outside, longer than the group's lines\n";
    dir.write("office/outside.txt", outside);
    if (target_exists) dir.write("office/exports/inside.dat", "old content\n");
    std::filesystem::create_symlink("inside.dat", exports / SUMMARY);
    RunOptions options;
    options.environment = {"LD_PRELOAD=" KAVO_MOVE_LINK_LIBRARY, "KAVO_MOVE_LINK=" + SUMMARY,
                           "KAVO_MOVE_LINK_TO=../outside.txt"};
    if (sanitized_build()) {
      // The preloaded library comes before the sanitizer's runtime.
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.environment.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                    ":verify_asan_link_order=0");
    }
    const RunResult run = run_converter(exports, options);
    EXPECT_EQ(run.exit_status, 0) << run;
    EXPECT_EQ(std::filesystem::read_symlink(exports / SUMMARY), "../outside.txt")
        << "the link was not moved";
    EXPECT_EQ(dir.read("office/exports/inside.dat"), "1;1;2024;x\r\n1;1;2024;y\r\n");
    EXPECT_EQ(dir.read("office/outside.txt"), outside);
  }
}

// log.txt as a link: followed where it leads inside the working folder;
// one that leads out of it is a log file that cannot be opened, reported for
// every record, while the console keeps every record and the run goes on.
TEST(WhereWritesLand, ALogFileLinkIsFollowedOnlyInsideTheWorkingFolder) {
  if (testing_windows_build()) GTEST_SKIP() << "Wine shows a Unix link as the file it leads to";
  const struct {
    const char* what;
    std::string target;         // the link's text; "/" begins a path below the test's folder
    const char* lands;          // where the log lands, below the test's folder; null: nowhere
    const char* old = nullptr;  // a file the target names, and its content
  } cases[] = {
      {"a file inside", "logs/run.log", "office/logs/run.log", "an older log\n"},
      {"nothing inside", "logs/new.log", "office/logs/new.log"},
      {"a file outside", "../outside.log", nullptr, "not the converter's\n"},
      {"nothing outside", "../new.log", nullptr},
      {"a file outside, by its absolute path", "/outside.log", nullptr, "not the converter's\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("office/a.txt", "1;1;2024;x\n");
    std::filesystem::create_directories(dir.path() / "office/logs");
    const std::filesystem::path target = c.target.starts_with('/')
                                             ? dir.path() / c.target.substr(1)
                                             : std::filesystem::path(c.target);
    const std::filesystem::path named =
        c.target.starts_with('/') ? target : (dir.path() / "office" / target).lexically_normal();
    if (c.old) dir.write(std::filesystem::relative(named, dir.path()), c.old);
    std::filesystem::create_symlink(target, dir.path() / "office/log.txt");
    const RunResult run = run_converter(dir.path() / "office");
    EXPECT_EQ(run.exit_status, 0) << run;
    EXPECT_EQ(dir.read("office/" + SUMMARY), "1;1;2024;x\r\n");
    const Lines records = messages(run.out);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "    Wrote 1 entries");
    if (c.lands) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(dir.read(c.lands), run.out);
      continue;
    }
    std::string diagnostics;
    for (std::size_t i = 0; i < records.size(); ++i) {
      diagnostics +=
          "kavo_converter_sage: logger: failed to open log file ./log.txt: a link that leads "
          "outside the working folder\n";
    }
    EXPECT_EQ(run.err, diagnostics);
    if (c.old) {
      EXPECT_EQ(read_file(named), c.old);
    } else {
      EXPECT_FALSE(std::filesystem::exists(named)) << "made outside";
    }
  }
}

// A summary name that is a hard link to an input of this run, whichever way
// the input went: the run ends there and the input keeps its content.
TEST(WhereWritesLand, ASummaryNameLinkedToAnInputLeavesTheInputWhole) {
  std::string large;
  while (large.size() < (std::size_t{65} << 20)) large += "2;2;2024;a line of the large file\n";
  const struct {
    const char* what;
    std::string content;
    bool unreadable = false;  // written, but not readable by the converter
  } cases[] = {
      {"an accepted input", "1;1;2024;in the linked file\n"},
      {"a rejected input", "1;1;2024;x\nnot an entry line\n"},
      {"an input read in parts", large},
      {"an input that could not be read", "1;1;2024;cannot be read\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("a.txt", "1;1;2024;x\n");
    dir.write("linked.txt", c.content);
    std::filesystem::create_hard_link(dir.path() / "linked.txt", dir.path() / SUMMARY);
    RunOptions options;
    if (c.unreadable) {
      // Wine opens the summary for writing with its attributes, which such a
      // file refuses as well ("Access denied"): the input is safe, for
      // another reason.
      if (testing_windows_build()) continue;
      std::filesystem::permissions(dir.path() / "linked.txt", std::filesystem::perms::owner_write);
      options.without_file_rights = true;
    }
    const RunResult run = run_converter(dir.path(), options);
    EXPECT_EQ(run.exit_status, 1) << run;
    EXPECT_EQ(run.err,
              summary_error("summary file \"" + SUMMARY + "\" is an input file of this run"));
    std::filesystem::permissions(dir.path() / "linked.txt", std::filesystem::perms::owner_all);
    EXPECT_TRUE(dir.read("linked.txt") == c.content) << "the input was written";
  }
}

// A summary that passes the file-size limit is a failed write of that file,
// not a signal that ends the process.
TEST(WhereWritesLand, AFileSizeLimitIsAWriteError) {
  if (testing_windows_build()) GTEST_SKIP() << "a limit of the Linux process";
  TempDir dir;
  std::string lines;
  std::string written;
  for (int i = 0; i < 20000; ++i) {
    lines += "1;1;2024;line " + std::to_string(i) + "\n";
    written += "1;1;2024;line " + std::to_string(i) + "\r\n";
  }
  dir.write("a.txt", lines);
  RunOptions options;
  options.file_size_limit = std::size_t{64} << 10;
  const RunResult run = run_converter(dir.path(), options);
  EXPECT_EQ(run.exit_status, 1) << run;
  EXPECT_EQ(run.err, summary_error("File too large (os error 27)"));
  EXPECT_EQ(messages(run.out).back(), "Writing to file " + SUMMARY);
  const std::string summary = dir.read(SUMMARY);
  EXPECT_EQ(summary.size(), options.file_size_limit);
  EXPECT_EQ(summary, written.substr(0, summary.size()));
  EXPECT_EQ(dir.read("log.txt"), run.out);
}

// With standard error closed, the logger's diagnostics (here: standard
// output, a file, passes the file-size limit) go nowhere: no file the run
// opens takes standard error's place.
TEST(WhereWritesLand, WithoutStandardErrorTheLogFileHoldsOnlyLogLines) {
  if (testing_windows_build()) GTEST_SKIP() << "a limit of the Linux process";
  TempDir dir;
  dir.write("a.txt", "1;1;2024;x\n");
  RunOptions options;
  options.stdout_mode = StdoutMode::File;
  options.stdout_file = dir.path() / "console.out";
  options.stderr_closed = true;
  options.file_size_limit = 300;  // a few records reach standard output
  const RunResult run = run_converter(dir.path(), options);
  EXPECT_EQ(run.exit_status, 0) << run;
  EXPECT_EQ(dir.read(SUMMARY), "1;1;2024;x\r\n");
  // The records standard output took whole, and nothing else.
  const std::string log = dir.read("log.txt");
  EXPECT_FALSE(log.empty());
  EXPECT_TRUE(dir.read("console.out").starts_with(log)) << log;
  const std::regex lines("(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} [^\\r\\n]*\\n)+");
  EXPECT_TRUE(std::regex_match(log, lines)) << log;
}

}  // namespace
}  // namespace converter::testing
