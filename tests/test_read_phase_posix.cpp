// The read phase on the real file system when a listed input file is
// swapped, between its folder's listing and its reading, for something that
// is not a regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "formats/sage/sage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace converter::formats {
namespace {

using testing::LogCapture;
using testing::TempDir;
using Lines = std::vector<std::string>;

// The OS file system, with `swap` run once the folder `folder` has been
// listed to its end and before anything in it is read.
class SwapAfterListing final : public platform::FileSystem {
 public:
  SwapAfterListing(std::filesystem::path folder, std::function<void()> swap)
      : folder_(std::move(folder)), swap_(std::move(swap)) {}

  std::expected<platform::EntryKind, platform::IoError> root_kind(
      const std::filesystem::path& root) override {
    return os().root_kind(root);
  }
  std::expected<std::unique_ptr<platform::Listing>, platform::IoError> open_listing(
      const std::filesystem::path& folder) override {
    auto listing = os().open_listing(folder);
    if (!listing || folder != folder_) return listing;
    // The whole listing first, then the swap: the walk hands out entries that
    // are no longer what they were.
    std::vector<platform::Listed> entries;
    for (;;) {
      auto entry = (*listing)->next();
      if (!entry || !*entry) break;
      entries.push_back(std::move(**entry));
    }
    swap_();
    return std::make_unique<Held>(std::move(entries));
  }
  std::expected<platform::TextArena::Room, platform::IoError> read_whole_file(
      const std::filesystem::path& path, platform::TextArena& arena) override {
    return os().read_whole_file(path, arena);
  }
  bool exists(const std::filesystem::path& path) override { return os().exists(path); }
  std::expected<std::unique_ptr<platform::OutputFile>, platform::IoError> create(
      const std::filesystem::path& path) override {
    return os().create(path);
  }
  Replaced replace(const std::filesystem::path& path, Likely likely) override {
    return os().replace(path, likely);
  }

 private:
  struct Held final : platform::Listing {
    explicit Held(std::vector<platform::Listed> listed) : entries(std::move(listed)) {}
    std::expected<std::optional<platform::Listed>, platform::IoError> next() override {
      if (index == entries.size()) return std::nullopt;
      return entries[index++];
    }
    std::vector<platform::Listed> entries;
    std::size_t index = 0;
  };
  static platform::FileSystem& os() { return platform::os_file_system(); }

  std::filesystem::path folder_;
  std::function<void()> swap_;
};

TEST(ReadFilesPosix, FilesSwappedAfterTheListingAreSkippedNeverWaitedOnOrFollowed) {
  TempDir dir;
  const std::filesystem::path in = dir.path() / "in";
  dir.write("in/a_fifo.txt", "1;1;2024;was a file\n");
  dir.write("in/b_link.txt", "1;1;2024;was a file\n");
  dir.write("in/c_folder.txt", "1;1;2024;was a file\n");
  dir.write("in/d_kept.txt", "1;1;2024;kept\n");
  dir.write("outside.txt", "1;1;2024;outside the folder\n");
  SwapAfterListing fs(in, [&] {
    std::filesystem::remove(in / "a_fifo.txt");
    ASSERT_EQ(::mkfifo((in / "a_fifo.txt").c_str(), 0600), 0);
    std::filesystem::remove(in / "b_link.txt");
    std::filesystem::create_symlink(dir.path() / "outside.txt", in / "b_link.txt");
    std::filesystem::remove(in / "c_folder.txt");
    std::filesystem::create_directory(in / "c_folder.txt");
  });

  const LogCapture log;
  sage::GroupMap map;
  ASSERT_TRUE(read_files(fs, in, map));
  const sage::LineList* lines = map.find({"1", "1", "2024"});
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(Lines(lines->begin(), lines->end()), (Lines{"1;1;2024;kept"}));
  // Each swapped file: its name, then the reader's warning and the phase's.
  const std::string refused = std::string(SKIP_FILE_PREFIX) + "not a regular file";
  Lines messages = log.messages();
  for (const std::string name : {"a_fifo.txt", "b_link.txt", "c_folder.txt"}) {
    const auto at = std::find(messages.begin(), messages.end(), "Reading file " + name);
    ASSERT_NE(at, messages.end()) << name;
    EXPECT_EQ(Lines(at + 1, at + 3), (Lines{refused, refused})) << name;
  }
}

}  // namespace
}  // namespace converter::formats
