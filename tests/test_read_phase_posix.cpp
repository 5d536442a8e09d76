// The read phase on the real file system when what was listed is swapped,
// between its folder's listing and its opening: an input file for something
// that is not a regular file, a folder for a link to a folder outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "formats/formats.hpp"
#include "formats/sage/sage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace converter::formats {
namespace {

using testing::LogCapture;
using testing::TempDir;
using Lines = std::vector<std::string>;

// The OS file system, with `swap` run once the folder `folder` (below the
// walk root) has been listed to its end and before anything in it is read.
class SwapAfterListing final : public platform::FileSystem {
 public:
  SwapAfterListing(std::filesystem::path folder, std::function<void()> swap)
      : folder_(std::move(folder)), swap_(std::move(swap)) {}

  std::expected<platform::EntryKind, platform::IoError> root_kind(
      const std::filesystem::path& root) override {
    return os().root_kind(root);
  }
  std::expected<std::shared_ptr<platform::Tree>, platform::IoError> open_tree(
      const std::filesystem::path& root) override {
    auto tree = os().open_tree(root);
    if (!tree) return tree;
    return std::make_shared<Tree>(std::move(*tree), *this);
  }
  bool exists(const std::filesystem::path& path) override { return os().exists(path); }
  std::expected<std::unique_ptr<platform::OutputFile>, platform::IoError> create(
      const std::filesystem::path& path, platform::WhenHeld when_held) override {
    return os().create(path, when_held);
  }
  std::expected<std::unique_ptr<platform::OutputFolder>, platform::IoError> open_output_folder(
      const std::filesystem::path& folder) override {
    return os().open_output_folder(folder);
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
  struct Tree final : platform::Tree {
    Tree(std::shared_ptr<platform::Tree> os_tree, SwapAfterListing& owner)
        : os(std::move(os_tree)), self(owner) {}
    std::expected<std::unique_ptr<platform::Listing>, platform::IoError> open_listing(
        const std::filesystem::path& below) override {
      auto listing = os->open_listing(below);
      if (!listing || below != self.folder_) return listing;
      // The whole listing first, then the swap: the walk hands out entries
      // that are no longer what they were.
      std::vector<platform::Listed> entries;
      for (;;) {
        auto entry = (*listing)->next();
        if (!entry || !*entry) break;
        entries.push_back(std::move(**entry));
      }
      self.swap_();
      return std::make_unique<Held>(std::move(entries));
    }
    std::expected<std::unique_ptr<platform::ReadableFile>, platform::IoError> open_file(
        const std::filesystem::path& below) override {
      return os->open_file(below);
    }
    std::shared_ptr<platform::Tree> os;
    SwapAfterListing& self;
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
  SwapAfterListing fs("", [&] {
    std::filesystem::remove(in / "a_fifo.txt");
    ASSERT_EQ(::mkfifo((in / "a_fifo.txt").c_str(), 0600), 0);
    std::filesystem::remove(in / "b_link.txt");
    std::filesystem::create_symlink(dir.path() / "outside.txt", in / "b_link.txt");
    std::filesystem::remove(in / "c_folder.txt");
    std::filesystem::create_directory(in / "c_folder.txt");
  });

  const LogCapture log;
  sage::GroupMap map;
  read_files(fs, in, map);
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

TEST(ReadFilesPosix, NothingOutsideIsReachedThroughAFolderSwappedForALink) {
  // "late" is swapped once the root has been listed, "mid" once it has been
  // listed itself (so its file would then be reached through the link); the
  // link leads to a folder outside the tree with files of the same names.
  for (const std::string folder : {"late", "mid"}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    const std::filesystem::path in = dir.path() / "in";
    dir.write("in/a.txt", "1;1;2024;a\n");
    dir.write("in/late/geheim.txt", "1;1;2024;late, inside\n");
    dir.write("in/mid/x.txt", "1;1;2024;mid, inside\n");
    dir.write("outside/geheim.txt", "9;9;2024;secret\n");
    dir.write("outside/x.txt", "9;9;2024;secret\n");
    SwapAfterListing fs(folder == "late" ? "" : folder, [&] {
      std::filesystem::rename(in / folder, dir.path() / "away");
      std::filesystem::create_directory_symlink(dir.path() / "outside", in / folder);
    });
    const LogCapture log;
    sage::GroupMap map;
    read_files(fs, in, map);
    EXPECT_EQ(map.find({"9", "9", "2024"}), nullptr) << "a file outside the tree was read";
    const Lines messages = log.messages();
    if (folder == "late") {
      EXPECT_EQ(std::count(messages.begin(), messages.end(), "Reading file geheim.txt"), 0);
    } else {
      // Listed before the swap: named, and refused.
      const std::string refused = std::string(SKIP_FILE_PREFIX) + "not a regular file";
      const auto at = std::find(messages.begin(), messages.end(), "Reading file x.txt");
      ASSERT_NE(at, messages.end());
      EXPECT_EQ(Lines(at + 1, at + 3), (Lines{refused, refused}));
    }
  }
}

}  // namespace
}  // namespace converter::formats
