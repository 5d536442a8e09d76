// Runs on a real SMB share, as offices keep their exports: a folder of the
// share named by KAVO_SHARE (scripts/test-on-share.sh mounts one from
// Samba's smbd with smbnetfs and runs these). Without it they are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "e2e/runner.hpp"
#include "support/temp_dir.hpp"

namespace converter::testing {
namespace {

using Files = std::map<std::string, std::string>;

std::filesystem::path share() {
  const char* share = std::getenv("KAVO_SHARE");
  return share != nullptr ? share : "";
}

#define SKIP_WITHOUT_SHARE() \
  if (share().empty()) GTEST_SKIP() << "no SMB share (KAVO_SHARE): scripts/test-on-share.sh"

// Exports of two clients over two months, LF and CR LF, umlauts, one file
// that holds no entry line among them.
void write_exports(const TempDir& dir, bool with_rejected) {
  dir.write("2024/januar.txt", "12345;1;2024;Miete Büro;1200,00\n678;1;2024;Strom\n");
  dir.write("2024/februar.txt", "12345;2;2024;Miete Büro\r\n12345;1;2024;nachgereicht\r\n");
  dir.write("Mandant 678/export.txt", "678;1;2024;Wasser\n678;2;2024;Gas;März\n");
  if (with_rejected) dir.write("Mandant 678/notiz.txt", "Bitte bis Freitag buchen\n");
}

// The summary files of `dir` with their content.
Files summaries(const TempDir& dir) {
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Zusammenfassung")) files[name] = dir.read(name);
  }
  return files;
}

// A fresh run, and a rerun over its summaries (one made longer and one cut
// short meanwhile), leave on the share byte for byte what they leave in a
// local folder.
TEST(Share, FreshRunAndRerunEqualALocalRunByteForByte) {
  SKIP_WITHOUT_SHARE();
  TempDir local;
  write_exports(local, false);
  ASSERT_EQ(run_converter(local.path()).exit_status, 0);
  const Files expected = summaries(local);
  ASSERT_EQ(expected.size(), 4u);

  TempDir on_share(share());
  write_exports(on_share, false);
  const RunResult fresh = run_converter(on_share.path());
  EXPECT_EQ(fresh.exit_status, 0) << fresh;
  EXPECT_EQ(summaries(on_share), expected);
  EXPECT_EQ(on_share.read("log.txt"), fresh.out);

  on_share.write("Zusammenfassung_12345_1_2024.txt", std::string(100000, 'o'));
  on_share.write("Zusammenfassung_678_1_2024.txt", "6");
  const RunResult rerun = run_converter(on_share.path());
  EXPECT_EQ(rerun.exit_status, 0) << rerun;
  EXPECT_EQ(summaries(on_share), expected);
  const std::vector<std::string> log = messages(rerun.out);
  EXPECT_EQ(std::count(log.begin(), log.end(), "    File already exists, overwriting it"), 4);
  EXPECT_EQ(on_share.read("log.txt"), rerun.out);
}

TEST(Share, ARejectedFileIsSkippedAndTheRestConverted) {
  SKIP_WITHOUT_SHARE();
  TempDir local;
  write_exports(local, false);
  ASSERT_EQ(run_converter(local.path()).exit_status, 0);
  TempDir on_share(share());
  write_exports(on_share, true);
  const RunResult run = run_converter(on_share.path());
  EXPECT_EQ(run.exit_status, 0) << run;
  const std::vector<std::string> log = messages(run.out);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "    Error while reading file, skipping it: Line is invalid \"Bitte bis "
                      "Freitag buchen\""),
            log.end())
      << run;
  EXPECT_EQ(summaries(on_share), summaries(local));
}

TEST(Share, ASummaryNameThatIsAFolderEndsTheRun) {
  SKIP_WITHOUT_SHARE();
  TempDir on_share(share());
  on_share.write("a.txt", "1;1;2024;x\n");
  std::filesystem::create_directory(on_share.path() / "Zusammenfassung_1_1_2024.txt");
  const RunResult run = run_converter(on_share.path());
  EXPECT_EQ(run.exit_status, 1) << run;
  EXPECT_EQ(run.err, "Error: IoError occurred\n\nCaused by:\n    " +
                         os_error("Is a directory (os error 21)", "Access denied. (os error 5)") +
                         "\n");
  EXPECT_TRUE(std::filesystem::is_directory(on_share.path() / "Zusammenfassung_1_1_2024.txt"));
}

// The share ignores letter case: two clients whose numbers differ only in
// case name one file there. It is written for the group that came first,
// whole, and the run ends at the second.
TEST(Share, TwoGroupsWhoseNamesTheShareTakesForOneFileDoNotShareIt) {
  SKIP_WITHOUT_SHARE();
  if (!testing_windows_build()) {
    GTEST_SKIP() << "smbnetfs numbers files by their names, so that to a Linux program two "
                    "names of one file are two files";
  }
  TempDir on_share(share());
  on_share.write("a.txt", "A12;1;2024;upper\na12;1;2024;lower\n");
  const RunResult run = run_converter(on_share.path());
  EXPECT_EQ(run.exit_status, 1) << run;
  const std::string upper = "Zusammenfassung_A12_1_2024.txt";
  const std::string lower = "Zusammenfassung_a12_1_2024.txt";
  const std::vector<std::string> log = messages(run.out);
  const bool upper_first = std::find(log.begin(), log.end(), "Writing to file " + upper) <
                           std::find(log.begin(), log.end(), "Writing to file " + lower);
  EXPECT_EQ(run.err, "Error: IoError occurred\n\nCaused by:\n    summary file \"" +
                         (upper_first ? lower : upper) +
                         "\" was already written for another group in this run\n");
  EXPECT_EQ(on_share.read(upper), upper_first ? "A12;1;2024;upper\r\n" : "a12;1;2024;lower\r\n");
}

}  // namespace
}  // namespace converter::testing
