#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>

#include "bin/run.hpp"
#include "log/logger.hpp"
#include "support/log_capture.hpp"
#include "support/memory_file_system.hpp"
#include "support/temp_dir.hpp"

namespace converter::log {
namespace {

using testing::TempDir;

TEST(FormatLogLine, PadsEveryFieldAndAddsNothingElse) {
  const Clock clock = [] { return platform::LocalTime{2024, 3, 7, 8, 4, 5}; };
  Timestamp timestamp(clock);
  std::string out;
  bin::format_log_line(
      out, timestamp,
      Record{Level::Info, "kavo_converter_sage", "Starting kavo Sage converter (version 0.3.0)"});
  EXPECT_EQ(out, "2024-03-07 08:04:05 Starting kavo Sage converter (version 0.3.0)");

  const Clock late = [] { return platform::LocalTime{1999, 12, 31, 23, 59, 59}; };
  Timestamp other(late);
  out.clear();
  bin::format_log_line(out, other, Record{Level::Warn, "x", "two\nlines"});
  EXPECT_EQ(out, "1999-12-31 23:59:59 two\nlines");
}

TEST(FormatMessage, FillsPlaceholdersInOrder) {
  const Arg a("x"), b(42);
  EXPECT_EQ(format_message("Group {}: found a total of {} entries", {&a, &b}),
            "Group x: found a total of 42 entries");
  EXPECT_EQ(format_message("{}", {&a}), "x");
  const Arg braces("{}");
  EXPECT_EQ(format_message("a {} b {}", {&braces}), "a {} b {}");
  EXPECT_EQ(format_message("plain", {}), "plain");
}

// A logger over a temporary folder, with the console and the diagnostics
// captured and a clock that moves on by one second at every reading.
struct LoggerFixture : ::testing::Test {
  TempDir dir;
  std::string console;
  std::vector<std::string> diagnostics;
  // The console: every call fails at once while `console_fails`; else a
  // call takes at most the next step's bytes and then fails with its error
  // (once the steps are used up, all it is given), and fails before a record
  // that ends in " lost", having taken the records before it. A record that
  // ends in " hold" holds the call until `release`.
  struct ConsoleStep {
    std::size_t take;
    int error;
  };
  bool console_fails = false;
  std::deque<ConsoleStep> console_steps;
  int console_calls = 0;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  int second = 0;
  std::shared_ptr<FileLogger> logger;

  std::filesystem::path log_path() const { return dir.path() / "log.txt"; }

  void SetUp() override { make(platform::os_file_system(), log_path()); }

  std::expected<void, platform::StoppedWrite> write_console(std::string_view bytes) {
    ++console_calls;
    if (bytes.ends_with(" hold\n")) {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      console.append(bytes);
      return {};
    }
    std::size_t take = bytes.size();
    std::optional<int> error;
    if (console_fails) {
      take = 0;
      error = EBADF;
    } else if (!console_steps.empty()) {
      const ConsoleStep step = console_steps.front();
      console_steps.pop_front();
      if (step.take < take) {
        take = step.take;
        error = step.error;
      }
    } else if (const std::size_t lost = bytes.find(" lost\n"); lost != std::string_view::npos) {
      const std::size_t start = bytes.rfind('\n', lost);
      take = start == std::string_view::npos ? 0 : start + 1;
      error = 28;
    }
    console.append(bytes.substr(0, take));
    if (error)
      return std::unexpected(platform::StoppedWrite{take, platform::IoError::from_os(*error)});
    return {};
  }

  void make(platform::FileSystem& file_system, const std::filesystem::path& path,
            LineFormat format = bin::format_log_line) {
    LoggerConfig config;
    config.file_path = path;
    config.file_system = &file_system;
    config.format = format;
    config.clock = [this] { return platform::LocalTime{2024, 1, 2, 3, 4, second++ % 60}; };
    config.console = [this](std::string_view bytes) { return write_console(bytes); };
    config.diagnostics = [this](std::string_view d) { diagnostics.emplace_back(d); };
    logger = std::make_shared<FileLogger>(std::move(config));
  }

  void record(std::string_view message, Level level = Level::Info) {
    logger->log(Record{level, "test", message});
  }
};

TEST_F(LoggerFixture, OpensTheFileAtTheFirstRecordAndCutsAnOldOne) {
  dir.write("log.txt", "old content of an earlier run, longer than the new one\n");
  logger->flush();
  EXPECT_EQ(dir.read("log.txt"), "old content of an earlier run, longer than the new one\n");
  record("first");
  EXPECT_EQ(dir.read("log.txt"), "") << "the record waits in the buffer";
  logger->shut_down();
  EXPECT_EQ(dir.read("log.txt"), "2024-01-02 03:04:00 first\n");
  EXPECT_EQ(console, "2024-01-02 03:04:00 first\n");
}

TEST_F(LoggerFixture, BothCopiesShareOneTimestamp) {
  record("a");
  record("b\nc", Level::Warn);
  logger->shut_down();
  const std::string expected = "2024-01-02 03:04:00 a\n2024-01-02 03:04:01 b\nc\n";
  EXPECT_EQ(console, expected);
  EXPECT_EQ(dir.read("log.txt"), expected);
}

TEST_F(LoggerFixture, BufferReachesTheFileWhenFullAndAtFlush) {
  const std::string message(100, 'x');
  int records = 0;
  do {
    record(message);
    ++records;
    ASSERT_LT(records, 200);
  } while (std::filesystem::file_size(log_path()) == 0);
  // 121 bytes a line: the buffer of 8192 bytes takes 67 lines.
  EXPECT_EQ(records, 68);
  EXPECT_EQ(std::filesystem::file_size(log_path()), 67u * 121u);
  logger->flush();
  EXPECT_EQ(std::filesystem::file_size(log_path()), 68u * 121u);
  EXPECT_EQ(dir.read("log.txt"), console);
}

TEST_F(LoggerFixture, FolderInTheWayCostsOnlyTheFileCopy) {
  std::filesystem::create_directory(log_path());
  record("one");
  record("two");
  logger->shut_down();
  EXPECT_EQ(console, "2024-01-02 03:04:00 one\n2024-01-02 03:04:01 two\n");
  // Each record tries to open the file before it goes on.
  const std::string failed = "kavo_converter_sage: logger: failed to open log file " +
                             log_path().string() + ": Is a directory (os error 21)\n";
  EXPECT_EQ(diagnostics, (std::vector<std::string>{failed, failed}));
}

// The output thread writes the records that wait with one console call.
// Where the console takes a batch in part, the records it took whole count
// as written (console, then file); the record it stopped in or before is
// lost with its two diagnostics, and the console is tried again with the
// records after it.
TEST_F(LoggerFixture, ABatchTheConsoleTakesInPartLosesOnlyTheRecordItStoppedAt) {
  const std::string a = "2024-01-02 03:04:02 a\n";
  const std::string b = "2024-01-02 03:04:03 bb\n";
  const std::string c = "2024-01-02 03:04:04 ccc\n";
  const struct {
    const char* what;
    std::vector<ConsoleStep> steps;
    bool closed;
    std::string console;  // after the records before the batch
    std::string file;     // the same
    std::size_t lost;
    int calls;
  } cases[] = {
      {"taken whole", {}, false, a + b + c, a + b + c, 0, 1},
      {"fails at once", {{0, EIO}}, false, b + c, b + c, 1, 2},
      {"takes a record, then fails", {{a.size(), EIO}}, false, a + c, a + c, 1, 2},
      {"ends in the middle of a record",
       {{a.size() + 5, EIO}},
       false,
       a + b.substr(0, 5) + c,
       a + c,
       1,
       2},
      {"a closed stream", {}, true, "", "", 3, 3},
  };
  int n = 0;
  for (const auto& x : cases) {
    SCOPED_TRACE(x.what);
    const std::filesystem::path path = dir.path() / ("log" + std::to_string(n++) + ".txt");
    make(platform::os_file_system(), path);
    console.clear();
    diagnostics.clear();
    console_fails = false;
    holding = false;
    release = false;
    second = 0;
    ASSERT_TRUE(logger->start_output(std::chrono::hours(1)));
    record("first");  // opens the file; later records wait for the output thread
    record("hold");
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    console_steps.assign(x.steps.begin(), x.steps.end());
    console_fails = x.closed;
    record("a");
    record("bb");
    record("ccc");
    const int calls_before = console_calls;
    release = true;
    logger->flush();
    EXPECT_EQ(console_calls - calls_before, x.calls) << "the batch's console calls";
    logger->shut_down();
    const std::string before = "2024-01-02 03:04:00 first\n2024-01-02 03:04:01 hold\n";
    EXPECT_EQ(console, before + x.console);
    EXPECT_EQ(testing::read_file(path), before + x.file);
    const std::string why = platform::IoError::from_os(x.closed ? EBADF : EIO).display();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < x.lost; ++i) {
      expected.push_back("kavo_converter_sage: logger: failed to write to standard output: " + why +
                         "\n");
      expected.push_back("kavo_converter_sage: logger: log record not written: " + why + "\n");
    }
    EXPECT_EQ(diagnostics, expected);
  }
}

TEST_F(LoggerFixture, FailedConsoleWriteSkipsTheFileCopyWithTwoDiagnostics) {
  console_fails = true;
  record("lost");
  console_fails = false;
  record("kept");
  logger->shut_down();
  EXPECT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(dir.read("log.txt"), "2024-01-02 03:04:01 kept\n");
}

// With the output thread, records are written after the caller went on;
// flush() waits for all of them, each line keeps its place, and a failed
// console write still costs the record its file copy.
TEST_F(LoggerFixture, OutputThreadKeepsOrderAndEveryOutcome) {
  ASSERT_TRUE(logger->start_output(std::chrono::hours(1)));
  const int records = 10000;  // more than the queue holds
  // Now and then a record far longer than the others, and one longer than
  // the whole queue.
  auto message = [](int i) {
    const std::size_t long_one =
        i == 5003 ? FileLogger::QUEUE_BYTES : 700000;  // larger than the queue
    const std::string padding(i % 997 == 3 ? long_one : i % 13, 'x');
    return std::to_string(i) + padding + (i % 1000 == 7 ? " lost" : " kept");
  };
  for (int i = 0; i < records; ++i) record(message(i));
  logger->flush();
  std::vector<std::string> messages;
  for (std::size_t p = 0; p < console.size(); p = console.find('\n', p) + 1) {
    messages.push_back(console.substr(p + 20, console.find('\n', p) - p - 20));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < records; ++i) {
    if (i % 1000 != 7) expected.push_back(message(i));
  }
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(dir.read("log.txt"), console);
  EXPECT_EQ(diagnostics.size(), 2u * 10u);
  record("after the flush kept");
  logger->shut_down();
  EXPECT_TRUE(console.ends_with(" after the flush kept\n"));
  EXPECT_EQ(dir.read("log.txt"), console);
}

TEST_F(LoggerFixture, FlushesFromAnotherThreadKeepEveryLineWhole) {
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop.load()) logger->flush();
  });
  for (int i = 0; i < 3000; ++i) record("record number " + std::to_string(i));
  stop = true;
  flusher.join();
  logger->shut_down();
  const std::string file = dir.read("log.txt");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3000);
  EXPECT_EQ(file, console);
}

TEST_F(LoggerFixture, EveryRecordLostToAFullDiskGetsItsDiagnostic) {
  // The device that is always full in log.txt's place: a link to /dev/full
  // would lead outside the folder.
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  ASSERT_EQ(::mknod(log_path().c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
  for (int i = 0; i < 500; ++i) record("record number " + std::to_string(i));
  logger->shut_down();
  const std::string lost = "kavo_converter_sage: logger: failed to write log file " +
                           log_path().string() +
                           ", log record lost: No space left on device (os error 28)\n";
  EXPECT_EQ(diagnostics, std::vector<std::string>(500, lost));
}

// A log file that cannot be opened is tried again for every record, each
// with its diagnostic; only the first try waits for a file another program
// holds.
TEST_F(LoggerFixture, ALogFileThatCannotBeOpenedIsWaitedForOnce) {
  testing::MemoryFileSystem memory;
  make(memory, "log.txt");
  memory.fail_create("log.txt", platform::IoError::from_os(EACCES));
  for (int i = 0; i < 3; ++i) record("record number " + std::to_string(i));
  logger->shut_down();
  using platform::WhenHeld;
  EXPECT_EQ(memory.creates_when_held(),
            (std::vector<WhenHeld>{WhenHeld::WaitAWhile, WhenHeld::GiveUp, WhenHeld::GiveUp}));
  EXPECT_EQ(diagnostics, std::vector<std::string>(
                             3, "kavo_converter_sage: logger: failed to open log file log.txt: " +
                                    platform::IoError::from_os(EACCES).display() + "\n"));
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 3);
}

TEST_F(LoggerFixture, BytesTheFileDidNotTakeWaitForTheNextFlush) {
  testing::MemoryFileSystem memory;
  make(memory, "log.txt");
  memory.limit_space(100);  // the first flush stops in the middle of a line
  const int records = 300;
  for (int i = 0; i < records; ++i) record("record number " + std::to_string(i));
  memory.limit_space(std::size_t{1} << 30);  // room again
  logger->shut_down();

  // Every console line is in the file exactly once, or reported lost.
  const std::string file = memory.content("log.txt").value();
  std::size_t at = 0, in_file = 0;
  for (std::size_t p = 0; p < console.size();) {
    const std::size_t e = console.find('\n', p) + 1;
    const std::string_view line(console.data() + p, e - p);
    if (file.compare(at, line.size(), line) == 0) {
      at += line.size();
      ++in_file;
    }
    p = e;
  }
  EXPECT_EQ(at, file.size()) << "the file holds nothing but whole console lines, in order";
  EXPECT_EQ(in_file + diagnostics.size(), std::size_t(records));
  EXPECT_GT(in_file, 8192u / 40u) << "the buffered records were kept, not dropped";
}

TEST_F(LoggerFixture, AFileThatTookTheFirstFlushWholeAndThenNothingCostsEachLaterRecordOnce) {
  testing::MemoryFileSystem memory;
  make(memory, "log.txt");
  // Lines of 40 bytes: 204 fill the buffer to 8160 bytes, and the 205th
  // flushes them. The disk takes exactly those, then not one byte more.
  const std::size_t line = 40, first_flush = LOG_FILE_BUFFER_SIZE / line;
  memory.limit_space(first_flush * line);
  const int records = 300;
  for (int i = 0; i < records; ++i) {
    char message[32];
    std::snprintf(message, sizeof message, "record number %05d", i);
    record(message);
  }
  logger->shut_down();
  const std::string file = memory.content("log.txt").value();
  EXPECT_EQ(file.size(), first_flush * line);
  EXPECT_EQ(file, console.substr(0, file.size()));
  // One diagnostic for each record missing from the file, no more.
  EXPECT_EQ(diagnostics.size(), records - first_flush);
}

TEST(Facade, RecordsBelowTheLevelNeverReachTheLogger) {
  const testing::LogCapture log;
  info("test", "a {}", 1);
  detail::log(Level::Debug, "test", "hidden");
  detail::log(Level::Trace, "test", "hidden");
  warn("test", "b");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"a 1", "b"}));
}

TEST_F(LoggerFixture, ARecordThatCannotBeMadeIsLostWithADiagnosticAndTheNextOneGoesOut) {
  // Formatting fails as an allocation does when memory has run out.
  make(platform::os_file_system(), log_path(),
       [](std::string& out, Timestamp& timestamp, const Record& record) {
         if (record.message.starts_with("huge")) throw std::bad_alloc();
         bin::format_log_line(out, timestamp, record);
       });
  set_logger(logger);
  set_max_level(Level::Info);
  for (const bool threaded : {false, true}) {
    if (threaded) {
      ASSERT_TRUE(logger->start_output(std::chrono::milliseconds(1000)));
    }
    console.clear();
    diagnostics.clear();
    info("test", "huge {}", std::string(1000, 'x'));
    info("test", "after it");
    logger->flush();
    EXPECT_EQ(diagnostics,
              (std::vector<std::string>{"kavo_converter_sage: logger: log record lost: " +
                                        platform::IoError::out_of_memory().display() + "\n"}));
    EXPECT_TRUE(console.ends_with(" after it\n")) << console;
  }
  set_logger(nullptr);
  disable();
  logger->shut_down();
}

TEST_F(LoggerFixture, FlusherThreadFlushesAndEndsWithShutDown) {
  ASSERT_TRUE(logger->start_output(std::chrono::milliseconds(1)));
  record("soon in the file");
  for (int i = 0; i < 5000 && std::filesystem::file_size(log_path()) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(dir.read("log.txt"), "2024-01-02 03:04:00 soon in the file\n");
  logger->shut_down();  // joins the thread; a thread left running would fail under TSan
}

}  // namespace
}  // namespace converter::log
