#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>

#include "platform/file_system.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/long_paths.hpp"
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

// Below a folder, a path is opened only where no component is a link, at
// any length; the kernel's way and the way one component at a time agree.
TEST(OpenBeneath, NoLinkAtAnyComponentAndNeverAbove) {
  TempDir dir;
  dir.write("in/sub/a.txt", "inside");
  dir.write("outside/a.txt", "outside");
  std::filesystem::create_directory_symlink(dir.path() / "outside", dir.path() / "in/link");
  std::filesystem::create_symlink(dir.path() / "outside/a.txt", dir.path() / "in/sub/b.txt");
  std::string deep = "sub";
  while (deep.size() < PATH_MAX + 100) deep += "/" + std::string(200, 'd');
  // Beyond what one path may name: made one folder at a time.
  posix::Fd folder(::open((dir.path() / "in/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& name : std::filesystem::path(deep.substr(4))) {
    ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0700), 0);
    folder = posix::Fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const struct {
    std::string below;
    int flags;
    int error;  // 0: opened
  } cases[] = {
      {"sub/a.txt", O_RDONLY, 0},
      {".", O_RDONLY | O_DIRECTORY, 0},
      {deep, O_RDONLY | O_DIRECTORY, 0},
      {"link/a.txt", O_RDONLY, ELOOP},
      {"link", O_RDONLY | O_DIRECTORY, ENOTDIR},  // O_DIRECTORY is tested first
      {"sub/b.txt", O_RDONLY, ELOOP},
      {"sub/../../outside/a.txt", O_RDONLY, EXDEV},
      {"sub/a.txt/x", O_RDONLY, ENOTDIR},
      {"sub/missing.txt", O_RDONLY, ENOENT},
  };
  const posix::Fd in(::open((dir.path() / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(in.valid());
  for (const auto resolve : {posix::Resolve::ByKernel, posix::Resolve::ByComponent}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.below.substr(0, 40) + (resolve == posix::Resolve::ByKernel ? ", kernel" : ""));
      const posix::Fd fd(posix::open_beneath(in.get(), c.below.c_str(), c.flags, resolve));
      EXPECT_EQ(fd.valid() ? 0 : errno, c.error);
    }
  }
}

}  // namespace
}  // namespace converter::platform
