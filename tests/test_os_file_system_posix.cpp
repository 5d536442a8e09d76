#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "platform/file_system.hpp"
#include "support/temp_dir.hpp"

namespace converter::platform {
namespace {

using testing::TempDir;
using Likely = FileSystem::Likely;

// Whichever case replace() tries first, it tells what exists() would have
// told and ends as create() would: the same for every kind of thing in the
// way, following links.
TEST(ReplaceFile, EitherFirstGuessGivesTheSameOutcome) {
  const struct {
    const char* what;
    std::function<void(const TempDir&)> set_up;
    bool existed;
    int error;            // 0: opened
    const char* written;  // where the bytes land, when opened
  } cases[] = {
      {"nothing", [](const TempDir&) {}, false, 0, "name"},
      {"a file", [](const TempDir& dir) { dir.write("name", "old content"); }, true, 0, "name"},
      {"a dangling link",
       [](const TempDir& dir) { std::filesystem::create_symlink("target", dir.path() / "name"); },
       false, 0, "target"},
      {"a link to a file",
       [](const TempDir& dir) {
         dir.write("target", "old content");
         std::filesystem::create_symlink("target", dir.path() / "name");
       },
       true, 0, "target"},
      {"a folder",
       [](const TempDir& dir) { std::filesystem::create_directory(dir.path() / "name"); }, true,
       EISDIR, nullptr},
      {"a link to itself",
       [](const TempDir& dir) { std::filesystem::create_symlink("name", dir.path() / "name"); },
       false, ELOOP, nullptr},
      {"a missing folder on the way", [](const TempDir&) {}, false, ENOENT, nullptr},
  };
  for (const auto& c : cases) {
    for (const auto likely : {Likely::Absent, Likely::Present}) {
      SCOPED_TRACE(std::string(c.what) +
                   (likely == Likely::Present ? ", present first" : ", new first"));
      TempDir dir;
      c.set_up(dir);
      const auto path = dir.path() / (c.error == ENOENT ? "missing/name" : "name");
      auto [existed, file] = os_file_system().replace(path, likely);
      EXPECT_EQ(existed, c.existed);
      if (c.error != 0) {
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().os_code(), c.error);
        continue;
      }
      ASSERT_TRUE(file) << file.error().display();
      ASSERT_TRUE((*file)->write_all("new"));
      file->reset();
      EXPECT_EQ(dir.read(c.written), "new");
    }
  }
}

}  // namespace
}  // namespace converter::platform
