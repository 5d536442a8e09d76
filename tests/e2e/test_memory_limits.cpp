// The converter under an address-space limit, swept across the whole range
// where it first fails and then fits: whatever the limit, the run completes
// or ends with a report, never dies by a signal, and loses no line of a file
// it reported as read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <string>

#include "e2e/runner.hpp"
#include "support/temp_dir.hpp"

namespace converter::testing {
namespace {

// 300 files of 200 bytes to 60 KB in 17 folders, and one of about 40 MiB.
// Returns, per file name, the bytes its lines take in a summary file.
std::map<std::string, std::size_t> write_tree(const TempDir& dir) {
  std::map<std::string, std::size_t> summary_bytes;
  std::mt19937 rng(5);
  auto write = [&](const std::filesystem::path& path, std::size_t size, int year) {
    std::string content;
    std::size_t lines = 0;
    while (content.size() < size) {
      content += std::to_string(rng() % 40) + ";" + std::to_string(rng() % 12 + 1) + ";" +
                 std::to_string(year) + ";Buchung " + std::to_string(rng()) + " Miete 12,50\n";
      ++lines;
    }
    dir.write(path, content);
    summary_bytes[path.filename().string()] = content.size() + lines;  // LF becomes CR LF
  };
  for (int i = 0; i < 300; ++i) {
    write(std::filesystem::path("d" + std::to_string(i % 17)) / ("f" + std::to_string(i) + ".txt"),
          200 + rng() % 60000, 2024);
  }
  write("big.txt", std::size_t{40} << 20, 2023);
  return summary_bytes;
}

struct Summaries {
  std::size_t bytes = 0;
  std::size_t lines = 0;
  bool whole_lines = true;
};

Summaries read_summaries(const std::filesystem::path& folder) {
  Summaries s;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with("Zusammenfassung_")) continue;
    const std::string content = read_file(entry.path());
    s.bytes += content.size();
    s.lines += std::size_t(std::count(content.begin(), content.end(), '\n'));
    if (!content.empty() && !content.ends_with("\r\n")) s.whole_lines = false;
  }
  return s;
}

void remove_summaries(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("Zusammenfassung_")) {
      std::filesystem::remove(entry.path());
    }
  }
}

TEST(SlowMemoryLimits, EveryLimitEndsInAnOutcomeAndLosesNoReportedLine) {
  if (testing_windows_build() || sanitized_build()) {
    GTEST_SKIP() << "needs the Linux build without sanitizers (an address-space limit)";
  }
  TempDir dir;
  const std::map<std::string, std::size_t> summary_bytes = write_tree(dir);
  struct Mode {
    const char* name;
    std::vector<std::string> environment;
  };
  const Mode modes[] = {
      {"helper threads", {}},
      {"no helper thread", {"LD_PRELOAD=" KAVO_ONE_THREAD_ONLY}},
  };
  for (const Mode& mode : modes) {
    bool some_failed = false;
    bool all_fit = false;
    for (std::size_t mib = 12; mib <= 480 && !all_fit; mib += 6) {
      const std::string where = std::string(mode.name) + ", " + std::to_string(mib) + " MiB";
      remove_summaries(dir.path());
      RunOptions options;
      options.address_space_limit = mib << 20;
      options.environment = mode.environment;
      const RunResult run = run_converter(dir.path(), options);
      ASSERT_FALSE(run.timed_out) << where;
      ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << where << "\n" << run.err;
      const Summaries summaries = read_summaries(dir.path());
      EXPECT_TRUE(summaries.whole_lines) << where;
      if (run.exit_status == 1) {
        EXPECT_TRUE(run.err.starts_with("Error: ")) << where << "\n" << run.err;
        some_failed = true;
        continue;
      }
      // Every file the log reports as read is in the summaries, whole, and
      // nothing else is.
      const std::vector<std::string> log = messages(run.out);
      std::size_t read_files = 0, expected_bytes = 0, expected_lines = 0;
      for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        if (!log[i].starts_with("Reading file ") || !log[i + 1].starts_with("    Found ")) continue;
        const auto file = summary_bytes.find(log[i].substr(13));
        if (file == summary_bytes.end()) continue;  // the run's own log.txt
        ++read_files;
        expected_bytes += file->second;
        expected_lines += std::stoul(log[i + 1].substr(10));
      }
      EXPECT_EQ(summaries.bytes, expected_bytes) << where;
      EXPECT_EQ(summaries.lines, expected_lines) << where;
      if (read_files < summary_bytes.size()) some_failed = true;
      all_fit = read_files == summary_bytes.size();
      if (all_fit) std::cout << mode.name << ": every file fits from " << mib << " MiB\n";
    }
    EXPECT_TRUE(some_failed) << mode.name << ": the sweep starts below the first limit that works";
    EXPECT_TRUE(all_fit) << mode.name << ": the sweep reaches a limit where every file fits";
  }
}

TEST(SlowMemoryLimits, RejectedFilesGiveTheirMemoryBackWhateverOrderTheyFinishIn) {
  if (testing_windows_build() || sanitized_build()) {
    GTEST_SKIP() << "needs the Linux build without sanitizers (an address-space limit)";
  }
  // 200 files of 5 MiB, each rejected by its last line, read by two workers
  // side by side: 1 GiB of rejected text, under a limit of 600 MB. (Hard
  // links to one file: each name is a file of its own to the walk.)
  TempDir dir;
  std::string content;
  while (content.size() < (std::size_t{5} << 20)) content += "1;1;2024;Buchung Miete 12,50\n";
  content += "the last line\n";
  dir.write("rejected/r000.txt", content);
  for (int i = 1; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d.txt", i);
    std::filesystem::create_hard_link(dir.path() / "rejected/r000.txt",
                                      dir.path() / "rejected" / name);
  }
  dir.write("valid.txt", "2;2;2024;kept\n");
  RunOptions options;
  options.address_space_limit = std::size_t{600} << 20;
  const RunResult run = run_converter(dir.path(), options);
  ASSERT_EQ(run.exit_status, 0) << run;
  const std::vector<std::string> log = messages(run.out);
  EXPECT_EQ(
      std::count(log.begin(), log.end(),
                 "    Error while reading file, skipping it: Line is invalid \"the last line\""),
      200);
  EXPECT_EQ(dir.read("Zusammenfassung_2_2_2024.txt"), "2;2;2024;kept\r\n");
}

TEST(SlowMemoryLimits, AVeryLongRejectedLineIsQuotedOrItsRecordReportedLost) {
  if (testing_windows_build() || sanitized_build()) {
    GTEST_SKIP() << "needs the Linux build without sanitizers (an address-space limit)";
  }
  // The failing line is quoted from where it was read; where memory for the
  // log record runs out, the record is lost with a diagnostic and the run
  // goes on to its end.
  TempDir dir;
  const std::string line(std::size_t{100} << 20, 'x');
  dir.write("long.txt", "1;1;2024;fine\n" + line + "\n");
  dir.write("other.txt", "2;2;2024;kept\n");
  const std::string warning =
      "    Error while reading file, skipping it: Line is invalid \"" + line + "\"";
  bool quoted = false;
  bool lost = false;
  for (std::size_t mib = 160; mib <= 800 && !quoted; mib += 80) {
    RunOptions options;
    options.address_space_limit = mib << 20;
    const RunResult run = run_converter(dir.path(), options);
    ASSERT_EQ(run.exit_status, 0) << mib << " MiB: " << run;
    EXPECT_EQ(dir.read("Zusammenfassung_2_2_2024.txt"), "2;2;2024;kept\r\n") << mib;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Zusammenfassung_1_1_2024.txt")) << mib;
    const std::vector<std::string> log = messages(run.out);
    const std::string no_memory =
        "    Error while reading file, skipping it: Cannot allocate memory (os error 12)";
    if (std::find(log.begin(), log.end(), warning) != log.end()) {
      quoted = true;
    } else if (std::count(log.begin(), log.end(), no_memory) == 2) {
      // The file itself did not fit.
    } else {
      EXPECT_EQ(
          run.err,
          "kavo_converter_sage: logger: log record lost: Cannot allocate memory (os error 12)\n")
          << mib << " MiB";
      lost = true;
    }
  }
  EXPECT_TRUE(quoted);
  EXPECT_TRUE(lost);
}

// A log record of 4 GiB and more (the warning that quotes a rejected line
// that long) reaches log.txt whole, ended by its line feed, and the records
// after it follow on lines of their own.
TEST(SlowMemoryLimits, ALogRecordOfMoreThan4GiBReachesTheLogFileWhole) {
  if (testing_windows_build() || sanitized_build()) {
    GTEST_SKIP() << "needs the Linux build without sanitizers (memory for 4 GiB twice over)";
  }
  TempDir dir;
  const std::size_t length = (std::size_t{4} << 30) + 1024;
  {
    std::FILE* file = std::fopen((dir.path() / "long.txt").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string chunk(std::size_t{1} << 20, 'x');
    for (std::size_t left = length; left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      ASSERT_EQ(std::fwrite(chunk.data(), 1, n, file), n);
      left -= n;
    }
    ASSERT_GE(std::fputs("\n", file), 0);
    ASSERT_EQ(std::fclose(file), 0);
  }
  dir.write("other.txt", "2;2;2024;kept\n");
  RunOptions options;
  options.stdout_mode = StdoutMode::DevNull;
  const RunResult run = run_converter(dir.path(), options);
  ASSERT_EQ(run.exit_status, 0) << run;
  std::filesystem::remove(dir.path() / "long.txt");
  // Line by line through log.txt, without holding it: every line begins
  // with a timestamp, and one of them is the whole warning.
  const std::string opening = "    Error while reading file, skipping it: Line is invalid \"xxx";
  const std::size_t record = 20 + opening.size() - 3 + length + 1;  // timestamp, text, quote
  std::FILE* log = std::fopen((dir.path() / "log.txt").c_str(), "rb");
  ASSERT_NE(log, nullptr);
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t lines = 0, at_line = 0, long_lines = 0;
  std::string head;  // the first bytes of the current line
  bool last_was_quote = false;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), log)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        ++lines;
        EXPECT_TRUE(
            std::regex_match(head.substr(0, 20), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )")))
            << head;
        if (at_line == record) {
          EXPECT_EQ(head.substr(20), opening.substr(0, 60));
          EXPECT_TRUE(last_was_quote);
          ++long_lines;
        }
        at_line = 0;
        head.clear();
        continue;
      }
      if (head.size() < 80) head += c;
      last_was_quote = c == '"';
      ++at_line;
    }
  }
  std::fclose(log);
  EXPECT_EQ(at_line, 0u) << "the last line has no line feed";
  EXPECT_EQ(long_lines, 1u);
  EXPECT_GT(lines, 8u);
  EXPECT_EQ(dir.read("Zusammenfassung_2_2_2024.txt"), "2;2;2024;kept\r\n");
}

}  // namespace
}  // namespace converter::testing
