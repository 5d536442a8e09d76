#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "formats/formats.hpp"
#include "formats/read_ahead.hpp"
#include "formats/sage/file_scan.hpp"
#include "formats/sage/sage.hpp"
#include "support/log_capture.hpp"
#include "support/memory_file_system.hpp"
#include "support/reference_scan.hpp"

namespace converter::formats {
namespace {

using platform::EntryKind;
using testing::LogCapture;
using testing::MemoryFile;
using testing::MemoryFileSystem;
using Lines = std::vector<std::string>;

// The inputs the phase returns are every file it took, also one that could
// not be read: the write phase must not cut any of them.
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
  const platform::FileIdentities inputs = read_files(fs, ".", map);
  EXPECT_EQ(inputs, (platform::FileIdentities{fs.identity("sub/one.txt"),
                                              fs.identity("sub/two.txt"), fs.identity("z.txt")}));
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

// The log of a read phase and the lines of every group, in map order.
struct Outcome {
  Lines log;
  std::vector<Lines> groups;
  bool operator==(const Outcome&) const = default;
};

Outcome read_all(MemoryFileSystem& fs, platform::Threading threading, sage::PartSizes parts = {}) {
  const LogCapture log;
  sage::GroupMap map;
  read_files(fs, ".", map, {.threading = threading, .parts = parts});
  Outcome outcome{log.messages(), {}};
  for (const auto& group : map) outcome.groups.emplace_back(group.lines.begin(), group.lines.end());
  return outcome;
}

TEST(ReadFiles, HundredsOfFilesWithFailuresComeOutTheSameWithAndWithoutTheReadAhead) {
  // More files than may wait read ahead, in several folders, and among them
  // every way a single file can fail: gone before it is read, swapped for a
  // FIFO after the listing, an allocation that fails while it is in hand, a
  // read error, an invalid line; and a folder whose listing fails part way.
  MemoryFileSystem fs;
  for (int i = 0; i < 300; ++i) {
    std::string path = std::string("f") + char('0' + i % 7);
    path.append("/").append(std::to_string(i)).append(".txt");
    std::string content;
    for (int line = 0; line < i % 40 + 1; ++line) {
      content += std::to_string(i % 13) + ";" + std::to_string(line % 12 + 1) + ";2024;" +
                 std::to_string(i) + "\n";
    }
    if (i == 77) content += "not an entry line\n";
    fs.add_file(path, content);
  }
  fs.vanish_on_read("f2/100.txt");
  fs.swap_after_listing("f3/150.txt", EntryKind::Other);
  fs.fail_allocation_on_read("f4/200.txt");
  fs.fail_read("f5/250.txt", platform::IoError::from_os(EIO));
  // f6 holds 42 files; the walk drops the error without a word, as it drops
  // a folder that cannot be listed, and goes on with the other folders.
  fs.fail_listing("f6", 10, platform::IoError::from_os(EIO));

  const Outcome threaded = read_all(fs, platform::Threading::Worker);
  EXPECT_EQ(read_all(fs, platform::Threading::CallerOnly), threaded);

  const auto skipped = [&](const std::string& file, const std::string& why) {
    const std::string warning = std::string(SKIP_FILE_PREFIX) + why;
    const auto at = std::find(threaded.log.begin(), threaded.log.end(), "Reading file " + file);
    ASSERT_NE(at, threaded.log.end()) << file;
    EXPECT_EQ(Lines(at + 1, at + 3), (Lines{warning, warning})) << file;
  };
  skipped("100.txt", platform::IoError::from_os(ENOENT).display());
  skipped("150.txt", "not a regular file");
  skipped("200.txt", platform::IoError::out_of_memory().display());
  skipped("250.txt", platform::IoError::from_os(EIO).display());
  const auto invalid = std::find(threaded.log.begin(), threaded.log.end(), "Reading file 77.txt");
  ASSERT_NE(invalid, threaded.log.end());
  EXPECT_EQ(invalid[1], std::string(SKIP_FILE_PREFIX) + "Line is invalid \"not an entry line\"");
  EXPECT_EQ(
      std::count_if(threaded.log.begin(), threaded.log.end(),
                    [](const std::string& line) { return line.starts_with("Reading file "); }),
      300 - 32);
  const auto listed = [&](const std::string& file) {
    return std::find(threaded.log.begin(), threaded.log.end(), "Reading file " + file) !=
           threaded.log.end();
  };
  EXPECT_TRUE(listed("69.txt"));  // f6's tenth file
  EXPECT_FALSE(listed("76.txt"));
  EXPECT_EQ(std::count(threaded.log.begin(), threaded.log.end(),
                       "Reading files finished; read a total of 268 files"),
            1);
}

TEST(ReadFiles, LargeFilesReadInPartsComeOutAsReadWhole) {
  // Files cut into parts of about 64 bytes, one after another and side by
  // side: the first failing line in the first, a middle or the last part,
  // bad UTF-8 in a later part than a failing line, a part that ends between
  // CR and LF, a part without any line feed.
  const std::string good = "12345;3;2024;Miete B\xC3\xBCro\r\n";  // 29 bytes
  const auto lines = [&good](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += good;
    return text;
  };
  MemoryFileSystem fs;
  fs.add_file("a_first.txt", "bad first\n" + lines(20));
  fs.add_file("b_middle.txt", lines(10) + "bad middle\n" + lines(10) + "bad later\n");
  fs.add_file("c_last.txt", lines(20) + "bad last");
  fs.add_file("d_utf8_later.txt", "bad\n" + lines(20) + "1;1;2024;\xFF\n");
  fs.add_file("e_crlf.txt", lines(21));
  fs.add_file("f_no_feed.txt", lines(2) + "7;7;2024;" + std::string(600, 'x'));
  fs.add_file("g_valid.txt", "7;7;2024;first\n" + lines(40) + "7;7;2024;last");
  fs.add_file("h_small.txt", "7;7;2024;small\n");
  for (int i = 0; i < 20; ++i) fs.add_file("i_" + std::to_string(i) + ".txt", lines(i * 3));

  // A file's groups reach the map part by part, so where colliding keys
  // land in the table, and with it the map's order, may differ: the groups
  // and the statistics' lines are compared in sorted order.
  const auto sorted = [](Outcome outcome) {
    const auto statistics = std::find(outcome.log.begin(), outcome.log.end(), "#### Statistics:");
    std::sort(statistics, outcome.log.end());
    std::sort(outcome.groups.begin(), outcome.groups.end());
    return outcome;
  };
  const sage::PartSizes small{.split = 200, .part = 64};
  const Outcome whole = sorted(read_all(fs, platform::Threading::CallerOnly));
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(sorted(read_all(fs, platform::Threading::Worker, small)), whole) << round;
  }
  // What each file came to, as a whole read tells it.
  const auto after = [&](const std::string& file) {
    const auto at = std::find(whole.log.begin(), whole.log.end(), "Reading file " + file);
    return at == whole.log.end() ? std::string() : at[1];
  };
  const std::string skip(SKIP_FILE_PREFIX);
  EXPECT_EQ(after("a_first.txt"), skip + "Line is invalid \"bad first\"");
  EXPECT_EQ(after("b_middle.txt"), skip + "Line is invalid \"bad middle\"");
  EXPECT_EQ(after("c_last.txt"), skip + "Line is invalid \"bad last\"");
  EXPECT_EQ(after("d_utf8_later.txt"), skip + "stream did not contain valid UTF-8");
  EXPECT_EQ(after("e_crlf.txt"), "    Found 21 entries");
  EXPECT_EQ(after("f_no_feed.txt"), "    Found 3 entries");
  EXPECT_EQ(after("g_valid.txt"), "    Found 42 entries");
}

// Threads that scan and log, each ending while the next one scans: what a
// thread keeps from scan to scan or record to record must not be given back
// after its memory may have become the next one's.
TEST(ReadFiles, ThreadsThatEndWhileOthersScanLeaveTheirMemoryAlone) {
  LogCapture capture;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::to_string(i % 7) + ";1;2024;line\n";
  constexpr int THREADS = 200;
  std::vector<std::size_t> lines(THREADS);
  const auto scan = [&](int n) {
    std::string copy = text;
    platform::TextArena arena;
    lines[n] = sage::scan_and_reorder(copy, arena, 4096).line_count;
    log::info("test", "    Found {} entries", lines[n]);
  };
  std::thread previous([&] { scan(0); });
  for (int n = 1; n < THREADS; ++n) {
    std::thread next([&scan, n] { scan(n); });
    previous.join();
    previous = std::move(next);
  }
  previous.join();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), 2000u), THREADS);
  EXPECT_EQ(capture.messages().size(), std::size_t{THREADS});
}

TEST(ReadFiles, AFolderThatIsNoLongerAFolderWhenItIsOpenedIsLeftOutWithoutAWord) {
  // The root's listing says "late" is a folder; when the walk opens it, a
  // link (to anywhere outside), a file or a FIFO stands in its place. The run
  // goes on as if the folder had vanished, and nothing below it is read.
  for (const auto kind : {EntryKind::Link, EntryKind::File, EntryKind::Other}) {
    MemoryFileSystem fs;
    fs.add_file("a.txt", "1;1;2024;a\n");
    fs.add_file("late/geheim.txt", "9;9;2024;from outside\n");
    fs.add_file("late/deeper/b.txt", "9;9;2024;from outside\n");
    fs.add_file("z.txt", "1;1;2024;z\n");
    fs.swap_after_listing("late", kind);
    for (const auto threading : {platform::Threading::Worker, platform::Threading::CallerOnly}) {
      const Outcome outcome = read_all(fs, threading);
      EXPECT_EQ(
          outcome.log,
          (Lines{"#### Reading files:", "Reading file a.txt", "    Found 1 entries",
                 "Reading file z.txt", "    Found 1 entries",
                 "Reading files finished; read a total of 2 files",
                 "#### Statistics:", "Found a total of 2 entries", "Found a total of 1 groups",
                 "    Group Mandantennummer: 1; Monat: 1; Jahr: 2024: found a total of 2 entries"}))
          << int(kind);
    }
  }
}

TEST(ReadFiles, AWalkThatRunsOutOfMemorySaysSoAndTheRunGoesOn) {
  MemoryFileSystem fs;
  fs.add_file("a/one.txt", "1;1;2024;one\n");
  fs.add_file("a/two.txt", "1;1;2024;two\n");
  fs.add_file("b.txt", "1;1;2024;three\n");
  fs.fail_allocation_in_listing("a", 1);
  for (const auto threading : {platform::Threading::Worker, platform::Threading::CallerOnly}) {
    const Outcome outcome = read_all(fs, threading);
    EXPECT_EQ(
        outcome.log,
        (Lines{"#### Reading files:", "Reading file one.txt", "    Found 1 entries",
               std::string(WALK_ENDED_PREFIX) + platform::IoError::out_of_memory().display(),
               "Reading files finished; read a total of 1 files",
               "#### Statistics:", "Found a total of 1 entries", "Found a total of 1 groups",
               "    Group Mandantennummer: 1; Monat: 1; Jahr: 2024: found a total of 1 entries"}));
  }
}

// A file system as a file server is to the read phase: every open of a file
// is a round trip, here one that holds until as many opens as the read-ahead
// keeps in flight are under way at once (or a while has passed, which then
// ends the holding for good). Every read call on a file is counted.
class RoundTrips final : public platform::FileSystem, public platform::Tree {
 public:
  explicit RoundTrips(MemoryFileSystem& inner) : inner_(inner) {}

  std::size_t most_in_flight() const { return most_; }
  bool held_in_vain() const { return in_vain_; }
  std::size_t reads() const { return reads_; }
  std::size_t opens() const { return opens_; }

  std::expected<EntryKind, platform::IoError> root_kind(
      const std::filesystem::path& root) override {
    return inner_.root_kind(root);
  }
  std::expected<std::shared_ptr<platform::Tree>, platform::IoError> open_tree(
      const std::filesystem::path& root) override {
    auto tree = inner_.open_tree(root);
    if (!tree) return std::unexpected(tree.error());
    tree_ = std::move(*tree);
    return std::shared_ptr<platform::Tree>(std::shared_ptr<platform::Tree>{}, this);
  }
  bool exists(const std::filesystem::path& path) override { return inner_.exists(path); }
  std::expected<std::unique_ptr<platform::OutputFile>, platform::IoError> create(
      const std::filesystem::path& path, platform::WhenHeld when_held) override {
    return inner_.create(path, when_held);
  }
  std::expected<std::unique_ptr<platform::OutputFolder>, platform::IoError> open_output_folder(
      const std::filesystem::path& folder) override {
    return inner_.open_output_folder(folder);
  }
  std::expected<std::unique_ptr<platform::Listing>, platform::IoError> open_listing(
      const std::filesystem::path& below) override {
    return tree_->open_listing(below);
  }
  std::expected<std::unique_ptr<platform::ReadableFile>, platform::IoError> open_file(
      const std::filesystem::path& below) override {
    {
      std::unique_lock lock(mutex_);
      ++opens_;
      most_ = std::max(most_, ++in_flight_);
      if (in_flight_ == ReadAhead::IN_FLIGHT) all_there_.notify_all();
      if (!in_vain_ && !all_there_.wait_for(lock, std::chrono::seconds(5),
                                            [&] { return most_ == ReadAhead::IN_FLIGHT; })) {
        in_vain_ = true;
        all_there_.notify_all();
      }
      --in_flight_;
    }
    auto file = tree_->open_file(below);
    if (!file) return file;
    return std::make_unique<Counted>(std::move(*file), reads_);
  }

 private:
  class Counted final : public platform::ReadableFile {
   public:
    Counted(std::unique_ptr<platform::ReadableFile> file, std::atomic<std::size_t>& reads)
        : file_(std::move(file)), reads_(reads) {}
    std::size_t size() const noexcept override { return file_->size(); }
    std::expected<std::size_t, platform::IoError> read_at(std::uint64_t offset, char* destination,
                                                          std::size_t capacity) override {
      ++reads_;
      return file_->read_at(offset, destination, capacity);
    }

   private:
    std::unique_ptr<platform::ReadableFile> file_;
    std::atomic<std::size_t>& reads_;
  };

  MemoryFileSystem& inner_;
  std::shared_ptr<platform::Tree> tree_;
  std::mutex mutex_;
  std::condition_variable all_there_;
  std::size_t in_flight_ = 0;
  std::size_t most_ = 0;
  std::size_t opens_ = 0;
  bool in_vain_ = false;
  std::atomic<std::size_t> reads_{0};
};

// On a file server the read-ahead keeps IN_FLIGHT opens under way at once,
// reads each file in one call, and the log and the groups are those of one
// file read after another.
TEST(ReadFiles, AsManyFilesAsTheReadAheadKeepsInFlightAreOpenedAtOnceAndEachReadInOneCall) {
  // Enough files for every worker, even where each takes several at once.
  MemoryFileSystem fs;
  for (int i = 0; i < 300; ++i) {
    std::string content;
    for (int line = 0; line < i % 9; ++line) content += std::to_string(i % 5) + ";1;2024;x\n";
    std::string path = std::string("f") + char('0' + i % 3);
    path.append("/").append(std::to_string(i)).append(".txt");
    fs.add_file(path, content);
  }
  const Outcome alone = read_all(fs, platform::Threading::CallerOnly);
  RoundTrips server(fs);
  const LogCapture log;
  sage::GroupMap map;
  read_files(server, ".", map, {.threading = platform::Threading::Worker});
  Outcome outcome{log.messages(), {}};
  for (const auto& group : map) outcome.groups.emplace_back(group.lines.begin(), group.lines.end());
  EXPECT_EQ(outcome, alone);
  EXPECT_FALSE(server.held_in_vain());
  EXPECT_EQ(server.most_in_flight(), ReadAhead::IN_FLIGHT);
  EXPECT_EQ(server.opens(), 300u);
  EXPECT_EQ(server.reads(), 300u);
}

// A file's size as it was opened tells where one read call may end it; a
// file that has grown or shrunk since is still read to its end.
TEST(ReadFiles, AFileIsReadInOneCallWhereItsSizeHoldsAndWholeWhereItDoesNot) {
  class Sized final : public platform::ReadableFile {
   public:
    Sized(std::string content, std::size_t size) : file_(std::move(content)), size_(size) {}
    std::size_t size() const noexcept override { return size_; }
    std::expected<std::size_t, platform::IoError> read_at(std::uint64_t offset, char* destination,
                                                          std::size_t capacity) override {
      ++calls;
      return file_.read_at(offset, destination, capacity);
    }
    int calls = 0;

   private:
    MemoryFile file_;
    std::size_t size_;
  };
  struct Case {
    const char* name;
    std::size_t content;
    std::size_t size;
    int calls;
  };
  for (const Case& c : {Case{"as opened", 10000, 10000, 1}, Case{"empty", 0, 0, 1},
                        Case{"grown since", 10000, 4000, 3}, Case{"shrunk since", 4000, 10000, 2},
                        Case{"size unknown", 10000, 0, 3}}) {
    SCOPED_TRACE(c.name);
    std::string content(c.content, 'x');
    Sized file(content, c.size);
    platform::TextArena arena;
    const auto read = platform::read_whole_file(file, arena);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text(), content);
    EXPECT_EQ(file.calls, c.calls);
  }
}

// An open that finds the process out of descriptors, where no descriptor
// held by the run will come back, is tried once more before the file is
// skipped: what took them may have let go. Whole and in parts alike.
TEST(ReadFiles, AnOpenOutOfDescriptorsIsTriedOnceMoreWhereNoneWillBeGivenBack) {
#ifdef _WIN32
  const platform::IoError emfile = platform::IoError::from_os(4);  // ERROR_TOO_MANY_OPEN_FILES
#else
  const platform::IoError emfile = platform::IoError::from_os(EMFILE);
#endif
  ASSERT_TRUE(emfile.out_of_descriptors());
  for (const sage::Options options : {sage::Options{}, sage::Options{.parts = {1, 4}}}) {
    for (const std::size_t failures : {1, 2}) {
      SCOPED_TRACE(std::to_string(failures) + (options.parts.split == 1 ? ", in parts" : ""));
      MemoryFileSystem fs;
      fs.add_file("in.txt", "1;1;2024;kept\n");
      fs.fail_read("in.txt", emfile, failures);
      sage::GroupMap map;
      const auto read = sage::read_sage_file(fs, "in.txt", map, options);
      if (failures == 1) {
        ASSERT_TRUE(read);
        EXPECT_EQ(map.size(), 1u);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().cause()->display(), emfile.display());
      }
    }
  }
}

}  // namespace
}  // namespace converter::formats
