#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "formats/sage/file_parts.hpp"
#include "support/memory_file_system.hpp"
#include "support/reference.hpp"
#include "support/reference_scan.hpp"

namespace converter::formats::sage {
namespace {

using Outcome = FileScan::Outcome;

TEST(FileParts, APartsOwnLinesStartAndEndInIt) {
  const std::string text = "1;1;2024;a\n1;1;2024;bc\n1;1;2024;d";  // lines at 0, 11, 23; 33 bytes
  const struct {
    std::size_t begin, end;
    std::optional<Stretch> lines;
  } cases[] = {
      {0, 33, Stretch{0, 33}},    // the whole text
      {0, 11, Stretch{0, 11}},    // the first part ends on a line feed
      {0, 15, Stretch{0, 11}},    // ... or within a line: that line is not its own
      {11, 33, Stretch{23, 33}},  // a line starts at its first byte: it goes to the consumer
      {11, 23, std::nullopt},     // ... and so does its one line feed's line
      {10, 30, Stretch{11, 23}},  // its first byte is a line feed
      {5, 30, Stretch{11, 23}},  {15, 33, Stretch{23, 33}},  // the last part: to the text's end
      {24, 33, std::nullopt},                                // no line starts in it
      {3, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto lines = own_lines(text, {c.begin, c.end});
    ASSERT_EQ(lines.has_value(), c.lines.has_value()) << c.begin << " " << c.end;
    if (!lines) continue;
    EXPECT_EQ(lines->begin, c.lines->begin) << c.begin << " " << c.end;
    EXPECT_EQ(lines->end, c.lines->end) << c.begin << " " << c.end;
  }
}

// The scan of `text` in `parts` parts of equal size, each scanned alone
// (in small blocks, so that the parts have several) and joined.
FileScan scan_in_parts(std::string& text, std::size_t parts, platform::TextArena& arena) {
  std::vector<ScannedPart> scanned;
  const std::size_t share = text.size() / parts;
  for (std::size_t i = 0; i < parts; ++i) {
    const Stretch part{share * i, i + 1 == parts ? text.size() : share * (i + 1)};
    scanned.push_back(scan_part(text, part, arena));
  }
  return join_parts(text, std::move(scanned), arena);
}

TEST(FileParts, JoinedPartsTellWhatTheWholeScanTells) {
  const std::string good = "12345;3;2024;Miete B\xC3\xBCro\r\n";
  const auto lines = [&good](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += good;
    return text;
  };
  const struct {
    const char* what;
    std::string text;
    std::size_t parts;
    Outcome outcome;
    std::string invalid_line;
  } cases[] = {
      {"a failing line in the first part", "bad\n" + lines(30), 3, Outcome::InvalidLine, "bad"},
      {"in the middle part", lines(15) + "bad\n" + lines(15), 3, Outcome::InvalidLine, "bad"},
      {"in the last part, without a line feed", lines(30) + "bad", 3, Outcome::InvalidLine, "bad"},
      {"failing lines in two parts: the first", lines(2) + "first\n" + lines(28) + "second\n", 3,
       Outcome::InvalidLine, "first"},
      {"a failing line over two parts", lines(10) + std::string(200, 'y') + "\n" + lines(10), 3,
       Outcome::InvalidLine, std::string(200, 'y')},
      {"bad UTF-8 in a later part than the failing line", "bad\n" + lines(30) + "1;1;2024;\xFF\n",
       3, Outcome::NotUtf8, ""},
      {"a part without any line feed", lines(2) + "1;1;2024;" + std::string(3000, 'x'), 4,
       Outcome::Valid, ""},
      {"a line over several parts",
       lines(2) + "1;1;2024;" + std::string(3000, 'x') + "\n" + lines(2), 6, Outcome::Valid, ""},
      {"every part valid", lines(100), 5, Outcome::Valid, ""},
      {"more parts than lines", lines(2), 9, Outcome::Valid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    platform::TextArena arena;
    const auto joined = reference::found(scan_in_parts(text, c.parts, arena));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->outcome, c.outcome);
    EXPECT_EQ(joined->invalid_line, c.invalid_line);
    EXPECT_EQ(joined, reference::scan(c.text));
  }
}

TEST(FileParts, JoinedPartsAgreeWithThePlainDefinitions) {
  std::mt19937 rng(4);
  for (int round = 0; round < 5000; ++round) {
    const std::string text = reference::random_text(rng);
    const std::size_t parts = 1 + rng() % 6;
    std::string scanned = text;
    platform::TextArena arena;
    ASSERT_EQ(reference::found(scan_in_parts(scanned, parts, arena)), reference::scan(text))
        << "round " << round << ", " << parts << " parts";
  }
}

// A file whose size changes between its opening and its reading, whose
// reads come short or fail in a stretch, and whose first parts may wait
// until its last part has been read.
class ChangingFile final : public testing::MemoryFile {
 public:
  struct Faults {
    std::size_t size;  // as the file tells when opened
    std::optional<std::uint64_t> fail_at = std::nullopt;
    std::optional<std::uint64_t> short_at = std::nullopt;   // a read there gives nothing
    std::optional<std::uint64_t> last_part = std::nullopt;  // reads before it wait for it
  };
  ChangingFile(std::string content, Faults faults)
      : MemoryFile(std::move(content)), faults_(faults) {}
  std::size_t size() const noexcept override { return faults_.size; }
  std::expected<std::size_t, platform::IoError> read_at(std::uint64_t offset, char* destination,
                                                        std::size_t capacity) override {
    const auto within = [&](std::optional<std::uint64_t> at) {
      return at && offset <= *at && *at < offset + capacity;
    };
    if (faults_.last_part && offset < *faults_.last_part) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!last_read_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::expected<std::size_t, platform::IoError> got = 0;
    if (within(faults_.fail_at)) {
      got = std::unexpected(platform::IoError::from_os(EIO));
    } else if (!within(faults_.short_at)) {
      got = MemoryFile::read_at(offset, destination, capacity);
    }
    if (faults_.last_part && offset >= *faults_.last_part) last_read_ = true;
    return got;
  }

 private:
  const Faults faults_;
  std::atomic<bool> last_read_{false};
};

TEST(ReadInParts, AFileThatChangesSizeIsReadAgainAndAReadErrorIsTheFiles) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "1;1;2024;line " + std::to_string(i) + "\n";
  const std::size_t size = text.size();
  enum class Then { Whole, ReadAgain, Failed };
  const struct {
    const char* what;
    ChangingFile::Faults faults;
    std::size_t parts;
    Then then;
  } cases[] = {
      {"unchanged", {size}, 7, Then::Whole},
      {"one part", {size}, 1, Then::Whole},
      {"grown", {size - 10}, 7, Then::ReadAgain},
      {"shrunk", {size + 10}, 7, Then::ReadAgain},
      {"shrunk, its last part read first",
       {size + 10, {}, {}, (size + 10) / 2},
       2,
       Then::ReadAgain},
      {"a middle part comes short", {size, {}, size / 2}, 3, Then::ReadAgain},
      {"a read error in the last part", {size, size - 5}, 7, Then::Failed},
      {"a read error in the first part", {size, 3}, 7, Then::Failed},
  };
  for (const auto threading : {platform::Threading::Worker, platform::Threading::CallerOnly}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.what
                   << (threading == platform::Threading::Worker ? ", workers" : ", caller only"));
      if (c.faults.last_part && threading == platform::Threading::CallerOnly) continue;
      platform::TextArena arena;
      ChangingFile file(text, c.faults);
      auto read = read_in_parts(file, arena, (c.faults.size + c.parts - 1) / c.parts, threading);
      ASSERT_EQ(!read, c.then == Then::ReadAgain);
      if (!read) continue;
      ASSERT_EQ(!read->text, c.then == Then::Failed);
      if (!read->text) {
        EXPECT_EQ(read->text.error().display(), platform::IoError::from_os(EIO).display());
        continue;
      }
      // The text was reordered by the scan: the lines tell what was read.
      EXPECT_EQ(reference::found(read->scan), reference::scan(text));
      EXPECT_EQ(read->scan.line_count, 50u);
    }
  }
}

}  // namespace
}  // namespace converter::formats::sage
