// Real faults and hostile inputs through the built converter: each run
// completes or ends with a clear report, and no line of an accepted file
// goes missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "e2e/runner.hpp"
#include "support/temp_dir.hpp"

namespace converter::testing {
namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SlowFaults, HostileInputsAreSkippedAndTheRestConverted) {
  TempDir dir;
  std::mt19937 rng(5);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  dir.write("random.bin.txt", noise);
  dir.write("zeros.txt", "1;1;2024;a\0b\n1;1;2024;\0\n"s);
  const std::string long_line = "2;2;2024;" + std::string(100 << 20, 'x');
  dir.write("long.txt", long_line + "\r\n");
  if (testing_windows_build()) {
    std::cout << "[  NOTE    ] Wine follows Unix symbolic links; the link loops are left out\n";
  } else {
    std::filesystem::create_directory_symlink(".", dir.path() / "loop");
    std::filesystem::create_symlink("b", dir.path() / "a.txt");
    std::filesystem::create_symlink("a.txt", dir.path() / "b");
  }

  const RunResult run = run_converter(dir.path());
  ASSERT_EQ(run.exit_status, 0) << run;
  const Lines log = messages(run.out);
  EXPECT_TRUE(contains(log, "Reading files finished; read a total of 4 files"));
  EXPECT_EQ(dir.read("Zusammenfassung_1_1_2024.txt"), "1;1;2024;a\0b\r\n1;1;2024;\0\r\n"s);
  const std::string summary = dir.read("Zusammenfassung_2_2_2024.txt");
  EXPECT_EQ(summary.size(), long_line.size() + 2);
  EXPECT_TRUE(summary == long_line + "\r\n");
}

// Makes `depth` nested folders below `root` through descriptors, since the
// full path soon passes what one path may hold; puts `files` (depth, name,
// content) on the way.
void make_deep_tree(const std::filesystem::path& root, int depth,
                    const std::vector<std::tuple<int, std::string, std::string>>& files) {
  int fd = ::open(root.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_DIRECTORY | O_RDONLY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    for (const auto& [at, name, content] : files) {
      if (at != level) continue;
      const int file = ::openat(fd, name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      ASSERT_GE(file, 0);
      ASSERT_EQ(::write(file, content.data(), content.size()), ssize_t(content.size()));
      ::close(file);
    }
  }
  ::close(fd);
}

TEST(SlowFaults, FolderNesting5000LevelsDeep) {
  TempDir dir;
  int depth = 5000;
  if (testing_windows_build()) {
    // Wine resolves every component of a path on each call: 5,000 levels take minutes.
    std::cout << "[  NOTE    ] under Wine the tree is 600 levels deep, not 5,000 (Wine is slow "
                 "on long paths)\n";
    depth = 600;
  }
  make_deep_tree(dir.path(), depth,
                 {{1, "top.txt", "1;1;2024;top\n"},
                  {depth * 3 / 10, "middle.txt", "1;1;2024;middle\n"},
                  {depth, "bottom.txt", "1;1;2024;bottom\n"}});
  const RunResult run = run_converter(dir.path());
  EXPECT_EQ(run.exit_status, 0) << run;
  // The deepest file's path is longer than the system allows for one path
  // (4,096 bytes on Linux, 260 characters for plain Windows paths).
  const std::string summary = dir.read("Zusammenfassung_1_1_2024.txt");
  for (const char* line : {"1;1;2024;top\r\n", "1;1;2024;middle\r\n", "1;1;2024;bottom\r\n"}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(summary.size(), 14u + 17u + 17u);
}

TEST(Faults, FifosNeverHoldTheRun) {
  if (testing_windows_build()) GTEST_SKIP() << "Wine shows a Unix FIFO as a plain file";
  const std::string no_reader = "No such device or address (os error 6)";
  // A run over one entry file, with a FIFO without a reader at `fifo`.
  auto run_with_fifo = [](const TempDir& dir, const std::string& fifo) {
    dir.write("a.txt", "1;1;2024;x\n");
    EXPECT_EQ(::mkfifo((dir.path() / fifo).c_str(), 0600), 0);
    RunOptions options;
    options.timeout = std::chrono::seconds(30);
    const RunResult run = run_converter(dir.path(), options);
    EXPECT_FALSE(run.timed_out);
    return run;
  };
  {
    TempDir dir;
    const RunResult run = run_with_fifo(dir, "log.txt");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(dir.read("Zusammenfassung_1_1_2024.txt"), "1;1;2024;x\r\n");
    // One diagnostic per record, each naming the FIFO without a reader.
    const Lines out = messages(run.out);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), long(out.size()));
    EXPECT_NE(run.err.find("failed to open log file ./log.txt: " + no_reader), std::string::npos)
        << run.err;
  }
  {
    TempDir dir;
    const RunResult run = run_with_fifo(dir, "Zusammenfassung_1_1_2024.txt");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "Error: IoError occurred\n\nCaused by:\n    " + no_reader + "\n");
  }
}

// Whatever stands in a summary file's place: the converter tells whether
// something is found there, following links, and replaces the file or the
// link's target, or ends the run with exit status 1 and the system's error
// as the report, the log ending where the failure came.
TEST(Faults, WhatStandsInASummaryFilesPlace) {
  const std::string summary = "Zusammenfassung_1_1_2024.txt";
  // Links, which Wine shows as plain files; a file that is read-only for all
  // but root, on Linux and under Wine alike.
  enum class Needs { Nothing, Links, NotRoot };
  const struct {
    const char* what;
    std::function<void(const TempDir&)> set_up;
    bool existed;
    std::string error;    // empty: the run succeeds
    std::string written;  // the file that receives the group, when it does
    Needs needs = Needs::Nothing;
  } cases[] = {
      {"nothing", [](const TempDir&) {}, false, "", summary},
      {"a longer file", [&](const TempDir& dir) { dir.write(summary, std::string(5000, 'o')); },
       true, "", summary},
      {"a folder",
       [&](const TempDir& dir) { std::filesystem::create_directory(dir.path() / summary); }, true,
       os_error("Is a directory (os error 21)", "Access denied. (os error 5)"), ""},
      {"a read-only file",
       [&](const TempDir& dir) {
         dir.write(summary, "old");
         std::filesystem::permissions(dir.path() / summary, std::filesystem::perms::owner_read);
       },
       true, os_error("Permission denied (os error 13)", "Access denied. (os error 5)"), "",
       Needs::NotRoot},
      {"a dangling link",
       [&](const TempDir& dir) {
         std::filesystem::create_symlink("target.dat", dir.path() / summary);
       },
       false, "", "target.dat", Needs::Links},
      {"a link to a file",
       [&](const TempDir& dir) {
         dir.write("target.dat", std::string(500, 'o'));
         std::filesystem::create_symlink("target.dat", dir.path() / summary);
       },
       true, "", "target.dat", Needs::Links},
      {"a link to itself",
       [&](const TempDir& dir) { std::filesystem::create_symlink(summary, dir.path() / summary); },
       false, "Too many levels of symbolic links (os error 40)", "", Needs::Links},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs == Needs::Links && testing_windows_build()) continue;
    if (c.needs == Needs::NotRoot && ::geteuid() == 0) continue;
    TempDir dir;
    dir.write("in.txt", "1;1;2024;x\n");
    c.set_up(dir);
    const RunResult run = run_converter(dir.path());
    const Lines log = messages(run.out);
    EXPECT_EQ(contains(log, "    File already exists, overwriting it"), c.existed);
    if (c.error.empty()) {
      EXPECT_EQ(run.exit_status, 0) << run;
      EXPECT_EQ(dir.read(c.written), "1;1;2024;x\r\n");
      continue;
    }
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "Error: IoError occurred\n\nCaused by:\n    " + c.error + "\n");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              c.existed ? "    File already exists, overwriting it" : "Writing to file " + summary);
    EXPECT_EQ(dir.read("log.txt"), run.out);
  }
}

// Every regular file below `root`, with its content, links not followed;
// a link shows as "-> target".
std::map<std::string, std::string> tree_contents(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[name] = read_file(entry.path());
    }
  }
  return files;
}

// What writing the groups one after another in `order` leaves in `exports`,
// done by this test with plain calls: a group whose summary name leads to
// one of `inputs`, to a file written for an earlier group, or out of
// `exports`, ends the phase with its file as it was; every other name is
// opened following links, cut and written. False when the phase ended early.
bool write_one_after_another(const std::filesystem::path& exports,
                             const std::vector<std::string>& order,
                             const std::map<std::string, std::string>& lines_of,
                             const std::vector<std::filesystem::path>& inputs) {
  const std::filesystem::path folder = std::filesystem::canonical(exports);
  std::set<std::pair<dev_t, ino_t>> written;
  for (const std::string& key : order) {
    const std::filesystem::path path = exports / ("Zusammenfassung_" + key + ".txt");
    std::error_code error;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      for (const auto& input : inputs) {
        struct stat in {};
        if (::stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
          return false;
        }
      }
      if (written.contains({st.st_dev, st.st_ino})) return false;
    }
    if (std::filesystem::is_symlink(path)) {
      const auto target = std::filesystem::weakly_canonical(path, error);
      const auto inside = std::filesystem::relative(target, folder);
      if (error || inside.empty() || *inside.begin() == "..") return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return false;
    if (::fstat(fd, &st) == 0) written.insert({st.st_dev, st.st_ino});
    const std::string& content = lines_of.at(key);
    const bool whole = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    ::close(fd);
    if (!whole) return false;
  }
  return true;
}

// Links among the summary names, to an input and out of the working folder:
// the folder holds exactly what writing the groups one after another in
// map order leaves, run after run, whatever that order is; no file is
// written for two groups. (Wine shows a Unix symbolic link as the file it
// leads to: the .exe meets the hard links only.)
TEST(Faults, LinksAtSummaryNamesLeaveWhatOneFileAfterAnotherLeaves) {
  const std::string one = "Zusammenfassung_1_1_2024.txt";
  const std::string two = "Zusammenfassung_2_2_2024.txt";
  const std::map<std::string, std::function<void(const std::filesystem::path&)>> cases = {
      {"a link to another group's absent name",
       [&](const auto& exports) { std::filesystem::create_symlink(two, exports / one); }},
      {"a link to another group's old file",
       [&](const auto& exports) {
         std::ofstream(exports / two) << "old two\n";
         std::filesystem::create_symlink(two, exports / one);
       }},
      {"a link to an input file",
       [&](const auto& exports) { std::filesystem::create_symlink("data/a.txt", exports / one); }},
      {"a link out of the working folder",
       [&](const auto& exports) {
         std::filesystem::create_symlink("../outside.txt", exports / one);
       }},
      {"a hard link to an input file",
       [&](const auto& exports) {
         std::filesystem::create_hard_link(exports / "data/a.txt", exports / one);
       }},
      {"a hard link to another group's old file",
       [&](const auto& exports) {
         std::ofstream(exports / two) << "old two\n";
         std::filesystem::create_hard_link(exports / two, exports / one);
       }},
  };
  std::map<std::string, std::string> lines_of;
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    for (const std::string key : {"1_1_2024", "2_2_2024", "3_3_2024"}) {
      std::string line = key + ";line " + std::to_string(i);
      std::replace(line.begin(), line.begin() + 8, '_', ';');
      input += line + "\n";
      lines_of[key] += line + "\r\n";
    }
  }
  const std::regex group(R"(    Group Mandantennummer: (\d+); Monat: (\d+); Jahr: (\d+): .*)");
  for (const auto& [what, set_up] : cases) {
    if (testing_windows_build() && !what.starts_with("a hard link")) continue;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(what + ", round " + std::to_string(round));
      TempDir dir;
      const auto exports = dir.path() / "office/exports";
      dir.write("office/exports/data/a.txt", input);
      dir.write("office/outside.txt", "outside\n");
      set_up(exports);
      ASSERT_EQ(std::system(("cp -a '" + (dir.path() / "office").string() + "' '" +
                             (dir.path() / "replayed").string() + "'")
                                .c_str()),
                0);
      const RunResult run = run_converter(exports);
      std::vector<std::string> order;
      for (const std::string& line : messages(run.out)) {
        std::smatch m;
        if (std::regex_match(line, m, group))
          order.push_back(m[1].str() + "_" + m[2].str() + "_" + m[3].str());
      }
      ASSERT_EQ(order.size(), 3u) << run;
      const auto replayed = dir.path() / "replayed/exports";
      const bool completes =
          write_one_after_another(replayed, order, lines_of, {replayed / "data/a.txt"});
      EXPECT_EQ(run.exit_status, completes ? 0 : 1) << run;
      std::filesystem::remove(exports / "log.txt");
      EXPECT_EQ(tree_contents(dir.path() / "office"), tree_contents(dir.path() / "replayed"));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Within the descriptors a run needs, nothing is lost for want of one: a
// rerun over many summaries, and a tree deeper than the listings the walk
// keeps open, with files at every level.
TEST(Faults, FewDescriptorsCostNoFile) {
  if (testing_windows_build()) GTEST_SKIP() << "a descriptor limit of Linux";
  // The sanitizers' runtime checks open pipes of their own, and take a
  // failed one for memory that cannot be read.
  if (sanitized_build()) GTEST_SKIP() << "needs the build without sanitizers";
  {
    SCOPED_TRACE("a rerun over 200 summaries under 12 descriptors");
    TempDir dir;
    std::string input;
    for (int client = 0; client < 200; ++client) input += std::to_string(client) + ";1;2024;x\n";
    dir.write("a.txt", input);
    ASSERT_EQ(run_converter(dir.path()).exit_status, 0);
    dir.write("a.txt", std::regex_replace(input, std::regex(";x"), ";new"));
    RunOptions options;
    options.open_files_limit = 12;
    const RunResult run = run_converter(dir.path(), options);
    EXPECT_EQ(run.exit_status, 0) << run;
    for (int client = 0; client < 200; ++client) {
      ASSERT_EQ(dir.read("Zusammenfassung_" + std::to_string(client) + "_1_2024.txt"),
                std::to_string(client) + ";1;2024;new\r\n");
    }
  }
  // A run under `descriptors` that reads `files` files (the log, a .txt
  // file too, among them) and writes `entries` lines into one summary.
  const auto run_under = [](const TempDir& dir, std::size_t descriptors, int files, int entries) {
    RunOptions options;
    options.open_files_limit = descriptors;
    const RunResult run = run_converter(dir.path(), options);
    EXPECT_EQ(run.exit_status, 0) << run;
    const Lines log = messages(run.out);
    EXPECT_TRUE(contains(
        log, "Reading files finished; read a total of " + std::to_string(files) + " files"))
        << run;
    EXPECT_TRUE(contains(log, "    Wrote " + std::to_string(entries) + " entries")) << run;
  };
  {
    // Files opened side by side find no descriptor: they wait for one.
    SCOPED_TRACE("300 files in one folder under 12 descriptors");
    TempDir dir;
    for (int f = 0; f < 300; ++f) {
      dir.write("f" + std::to_string(f) + ".txt", "1;1;2024;" + std::to_string(f) + "\n");
    }
    run_under(dir, 12, 301, 300);
  }
  {
    SCOPED_TRACE("a tree 12 folders deep under 15 descriptors");
    TempDir dir;
    std::filesystem::path folder;
    std::string expected;
    for (int level = 0; level < 12; ++level) {
      folder /= "d" + std::to_string(level);
      for (int f = 0; f < 3; ++f) {
        const std::string line =
            "1;1;2024;level " + std::to_string(level) + " file " + std::to_string(f);
        dir.write(folder / ("f" + std::to_string(f) + ".txt"), line + "\n");
        expected += line + "\r\n";
      }
    }
    run_under(dir, 15, 37, 36);
    std::string written = dir.read("Zusammenfassung_1_1_2024.txt");
    // The walk's order within a folder is the file system's: compare sorted.
    auto sorted = [](const std::string& text) {
      std::vector<std::string> lines;
      std::size_t at = 0;
      for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(text.substr(at, end - at));
      }
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    EXPECT_EQ(sorted(written), sorted(expected));
  }
}

// At any descriptor limit from seven up (three standard streams, log.txt,
// the working folder, one folder being listed, one file being read), run
// after run, no file is lost for want of a descriptor: twelve files large
// enough to be read in parts beside a chain of folders twelve deep, and a
// flat folder of thousands of files. (The large files end in a line that is
// no entry: read whole, they are rejected, and no gigabyte of summaries
// needs writing.)
TEST(SlowFaults, AnyDescriptorLimitFromSevenUpCostsNoFile) {
  if (testing_windows_build()) GTEST_SKIP() << "a descriptor limit of Linux";
  if (sanitized_build()) GTEST_SKIP() << "needs the build without sanitizers";
  TempDir large;
  const std::string line = "1;1;2024;" + std::string(90, 'x') + "\n";
  std::string text;
  while (text.size() < (std::size_t{65} << 20)) text += line;
  for (int f = 0; f < 12; ++f) {
    large.write("gross/" + std::to_string(f) + ".txt", text + "end of " + std::to_string(f) + "\n");
  }
  std::filesystem::path folder;
  for (int level = 0; level < 12; ++level) {
    folder /= "d" + std::to_string(level);
    for (int f = 0; f < 2; ++f) {
      large.write(folder / ("f" + std::to_string(f) + ".txt"), "1;1;2024;x\n");
    }
  }
  TempDir flat;
  for (int f = 0; f < 3000; ++f) flat.write(std::to_string(f) + ".txt", "1;1;2024;x\n");
  const struct {
    const TempDir& dir;
    int files;     // the log among them
    int rejected;  // besides the log
    int entries;
  } trees[] = {{large, 12 + 24 + 1, 12, 24}, {flat, 3001, 0, 3000}};
  for (const std::size_t limit : {7u, 8u, 12u, 16u}) {
    for (const auto& tree : trees) {
      for (int run_number = 0; run_number < 2; ++run_number) {
        SCOPED_TRACE(::testing::Message()
                     << "limit " << limit << ", " << tree.files << " files, run " << run_number);
        RunOptions options;
        options.open_files_limit = limit;
        const RunResult run = run_converter(tree.dir.path(), options);
        ASSERT_EQ(run.exit_status, 0) << run;
        const Lines log = messages(run.out);
        EXPECT_TRUE(contains(log, "Reading files finished; read a total of " +
                                      std::to_string(tree.files) + " files"))
            << run;
        const auto count = [&log](std::string_view start) {
          return std::count_if(log.begin(), log.end(),
                               [&](const std::string& l) { return l.starts_with(start); });
        };
        EXPECT_EQ(count("    Error while reading file, skipping it: Line is invalid \"end of "),
                  tree.rejected)
            << run;
        // Besides them, the run's own log.txt alone may be rejected, for its banner.
        EXPECT_LE(count("    Error while"), tree.rejected + 1) << run;
        EXPECT_TRUE(contains(log, "    Wrote " + std::to_string(tree.entries) + " entries")) << run;
      }
    }
  }
}

// Where names ignore letter case, an old summary whose name lost its
// capital letter is read as input, and its group's summary name leads to
// that same file: the run ends there, and run after run the file keeps what
// it held.
TEST(Faults, AnOldSummaryWithAnotherCaseIsNotOverwrittenByItsOwnGroup) {
  if (!testing_windows_build()) GTEST_SKIP() << "file names that ignore letter case";
  TempDir dir;
  dir.write("a.txt", "5;5;2024;new\n");
  const std::string old = "5;5;2024;old\r\n";
  dir.write("zusammenfassung_5_5_2024.txt", old);
  for (int run_number = 0; run_number < 2; ++run_number) {
    SCOPED_TRACE(run_number);
    const RunResult run = run_converter(dir.path());
    EXPECT_EQ(run.exit_status, 1) << run;
    EXPECT_EQ(run.err,
              "Error: IoError occurred\n\nCaused by:\n    summary file "
              "\"Zusammenfassung_5_5_2024.txt\" is an input file of this run\n");
    EXPECT_EQ(dir.read("zusammenfassung_5_5_2024.txt"), old);
  }
}

// At the root of a volume, its recycle bin and the system's folder are not
// entered: deleted exports stay deleted. Anywhere below, and on Linux, such
// names are folders like any other.
TEST(Faults, TheSystemFoldersOfAVolumeRootAreLeftAlone) {
  TempDir dir;
  dir.write("a.txt", "1;1;2024;kept\n");
  dir.write("$RECYCLE.BIN/$R8K2F1Q.txt", "1;1;2024;deleted\n");
  dir.write("System Volume Information/x.txt", "1;1;2024;system\n");
  dir.write("sub/$RECYCLE.BIN/y.txt", "1;1;2024;below the root\n");
  std::filesystem::path drive;  // under Wine: a drive letter whose root is the folder
  if (testing_windows_build()) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr) GTEST_SKIP() << "needs WINEPREFIX to map a drive letter";
    for (char letter = 'k'; letter <= 'y' && drive.empty(); ++letter) {
      const auto link =
          std::filesystem::path(prefix) / "dosdevices" / (std::string(1, letter) + ":");
      std::error_code taken;
      std::filesystem::create_directory_symlink(dir.path(), link, taken);
      if (!taken) drive = link;
    }
    ASSERT_FALSE(drive.empty());
  }
  const RunResult run = run_converter(dir.path());
  if (!drive.empty()) std::filesystem::remove(drive);
  ASSERT_EQ(run.exit_status, 0) << run;
  const Lines log = messages(run.out);
  EXPECT_EQ(contains(log, "Reading file $R8K2F1Q.txt"), !testing_windows_build()) << run;
  EXPECT_EQ(contains(log, "Reading file x.txt"), !testing_windows_build()) << run;
  EXPECT_TRUE(contains(log, "Reading file y.txt")) << run;
  EXPECT_TRUE(
      contains(log, testing_windows_build() ? "    Wrote 2 entries" : "    Wrote 4 entries"))
      << run;
}

// A FIFO with a slow reader in a summary file's place takes the whole group:
// writes wait for the reader rather than fail once the pipe is full.
TEST(Faults, SummaryFifoWithASlowReaderGetsEverything) {
  if (testing_windows_build()) GTEST_SKIP() << "Wine shows a Unix FIFO as a plain file";
  TempDir dir;
  std::string lines, expected;
  for (int i = 0; i < 4000; ++i) {
    const std::string line = "1;1;2024;" + std::string(90, char('a' + i % 26));
    lines += line + "\n";
    expected += line + "\r\n";
  }
  dir.write("in.txt", lines);
  const std::filesystem::path fifo = dir.path() / "Zusammenfassung_1_1_2024.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The test holds both ends, so that the converter finds a reader and the
  // reader sees the end only once the converter is done.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
  std::string received;
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, std::size_t(n));
    }
  });
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  const RunResult run = run_converter(dir.path(), options);
  ::close(writer);  // the reader sees the end once the pipe is empty
  drain.join();
  ::close(reader);
  EXPECT_EQ(run.exit_status, 0) << run;
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
}

TEST(Faults, LogFileOnAFullDiskReportsEveryLostRecord) {
  if (testing_windows_build()) GTEST_SKIP() << "/dev/full is a Linux device";
  // The device that is always full, made inside the working folder (a link
  // to /dev/full would lead outside it), and log.txt a link to it.
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  TempDir dir;
  for (int i = 0; i < 1500; ++i) dir.write("f" + std::to_string(i) + ".txt", "1;1;2024;x\n");
  std::filesystem::create_directory(dir.path() / "dev");
  ASSERT_EQ(::mknod((dir.path() / "dev/full").c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
  std::filesystem::create_symlink("dev/full", dir.path() / "log.txt");
  const RunResult run = run_converter(dir.path());
  EXPECT_EQ(run.exit_status, 0);
  const long records = long(messages(run.out).size());
  EXPECT_GT(records, 3000);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), records);
  std::size_t lost = 0;
  for (std::size_t at = 0;
       (at = run.err.find("log record lost: No space left on device", at)) != std::string::npos;
       ++at) {
    ++lost;
  }
  EXPECT_EQ(long(lost), records);
}

TEST(Faults, WindowsNamesAreTakenLiterally) {
  // Plain Win32 paths drop trailing dots and treat nul, aux and con as
  // devices; every name must reach the file system as the listing gave it.
  TempDir dir;
  dir.write("x/a.txt", "1;1;2024;from x\n");
  dir.write("x./a.txt", "2;2;2024;from x.\n");
  dir.write("nul.txt", "not an entry line\n");
  dir.write("aux.txt", "not an entry line either\n");
  std::string long_folder;
  for (int i = 0; i < 6; ++i) long_folder += std::string(50, char('a' + i)) + "/";
  dir.write(long_folder + "deep.txt", "3;3;2024;beyond 260 characters\n");
  RunOptions options;
  options.timeout = std::chrono::seconds(120);
  const RunResult run = run_converter(dir.path(), options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0) << run;
  EXPECT_EQ(dir.read("Zusammenfassung_1_1_2024.txt"), "1;1;2024;from x\r\n");
  EXPECT_EQ(dir.read("Zusammenfassung_2_2_2024.txt"), "2;2;2024;from x.\r\n");
  EXPECT_EQ(dir.read("Zusammenfassung_3_3_2024.txt"), "3;3;2024;beyond 260 characters\r\n");
  const Lines log = messages(run.out);
  EXPECT_TRUE(contains(log,
                       "    Error while reading file, skipping it: Line is invalid \"not an "
                       "entry line\""));
  EXPECT_TRUE(contains(log,
                       "    Error while reading file, skipping it: Line is invalid \"not an "
                       "entry line either\""));
}

TEST(SlowFaults, FolderWith100000Entries) {
  TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 100000; ++i) {
    const bool input = i % 1000 == 0;
    const std::string name = std::to_string(i) + (input ? ".txt" : ".dat");
    const int file = ::openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    if (input) {
      const std::string line = "5;5;2025;" + std::to_string(i) + "\n";
      ASSERT_EQ(::write(file, line.data(), line.size()), ssize_t(line.size()));
    }
    ::close(file);
  }
  ::close(fd);
  const RunResult run = run_converter(dir.path());
  ASSERT_EQ(run.exit_status, 0) << run;
  const std::string summary = dir.read("Zusammenfassung_5_5_2025.txt");
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 100);
}

TEST(SlowFaults, FileThatDoesNotFitIntoMemoryIsSkipped) {
  if (testing_windows_build() || sanitized_build()) {
    GTEST_SKIP() << "needs the Linux build without sanitizers (an address-space limit)";
  }
  TempDir dir;
  // 15 million lines of 10 bytes: 150 MB of text and 120 MB of line starts
  // and lengths.
  std::string big;
  big.reserve(150'000'000);
  for (int i = 0; i < 15'000'000; ++i) big += "9;9;2024;\n";
  dir.write("big.txt", big);
  dir.write("small.txt", "1;1;2024;small\n");
  bool skipped_once = false;
  bool converted_once = false;
  // Limits from below what the big file needs up to the first that lets it
  // through: whatever the limit, the big file is converted whole or not at
  // all, and the small one always (even where the arena's usual block no
  // longer fits). Where that first limit lies depends on more than the
  // program's own memory: the C library may reserve address space for each
  // thread that allocates while another one does.
  for (std::size_t mib = 50; mib <= 1000 && !converted_once; mib += 25) {
    std::filesystem::remove(dir.path() / "Zusammenfassung_9_9_2024.txt");
    const RunResult run = run_converter(dir.path(), {.args = {},
                                                     .stdout_mode = StdoutMode::Pipe,
                                                     .address_space_limit = mib << 20,
                                                     .on_output = nullptr});
    ASSERT_EQ(run.exit_status, 0) << mib << " MiB: " << run;
    EXPECT_EQ(dir.read("Zusammenfassung_1_1_2024.txt"), "1;1;2024;small\r\n");
    const Lines log = messages(run.out);
    const std::string warning =
        "    Error while reading file, skipping it: Cannot allocate memory (os error 12)";
    if (std::filesystem::exists(dir.path() / "Zusammenfassung_9_9_2024.txt")) {
      EXPECT_EQ(std::filesystem::file_size(dir.path() / "Zusammenfassung_9_9_2024.txt"),
                15'000'000u * 11u);
      EXPECT_FALSE(contains(log, warning));
      converted_once = true;
    } else {
      EXPECT_EQ(std::count(log.begin(), log.end(), warning), 2) << mib << " MiB";
      skipped_once = true;
    }
  }
  EXPECT_TRUE(skipped_once);
  EXPECT_TRUE(converted_once);
}

}  // namespace
}  // namespace converter::testing
