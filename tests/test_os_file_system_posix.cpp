#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/long_paths.hpp"
#include "support/temp_dir.hpp"

namespace converter::platform {
namespace {

using testing::TempDir;
// What replace() finds at a name in the folder "in", following links as
// opening it would: whether something existed, where the bytes land, and
// whether a link leads out of the folder, where nothing is opened. `check`
// is asked about a file that is there, never about one made new; a check
// that refuses leaves everything as it was.
TEST(ReplaceFile, FollowsLinksInsideTheFolderAndOpensNothingOutside) {
  // What stands in the folder "in" and beside it: a file with old content,
  // a folder, and links, made in this order; a link's text that begins with
  // "/" names a place below the test's folder by its absolute path.
  struct Link {
    const char* at;
    std::string text;
  };
  constexpr int OUTSIDE = -1;  // refused: the name leads out of the folder
  const struct {
    const char* what;
    const char* file;
    const char* folder;
    std::vector<Link> links;
    bool existed;
    int error;            // 0: opened; OUTSIDE; or the errno
    const char* written;  // where the bytes land, or would land
  } cases[] = {
      {"nothing", nullptr, nullptr, {}, false, 0, "in/name"},
      {"a file", "in/name", nullptr, {}, true, 0, "in/name"},
      {"a dangling link", nullptr, nullptr, {{"in/name", "target"}}, false, 0, "in/target"},
      {"a link to a file in a subfolder",
       "in/sub/target",
       nullptr,
       {{"in/name", "sub/target"}},
       true,
       0,
       "in/sub/target"},
      {"a link out and back in",
       "in/target",
       nullptr,
       {{"in/name", "../in/target"}},
       true,
       0,
       "in/target"},
      {"a link down and back up",
       "in/target",
       "in/sub",
       {{"in/name", "sub/../target"}},
       true,
       0,
       "in/target"},
      {"an absolute link inside",
       "in/target",
       nullptr,
       {{"in/name", "/in/target"}},
       true,
       0,
       "in/target"},
      {"a dangling absolute link inside",
       nullptr,
       "in/sub",
       {{"in/name", "/in/sub/new"}},
       false,
       0,
       "in/sub/new"},
      {"a link through a linked folder inside",
       "in/sub/target",
       nullptr,
       {{"in/alias", "sub"}, {"in/name", "alias/target"}},
       true,
       0,
       "in/sub/target"},
      {"a link out of the folder",
       "out/target",
       nullptr,
       {{"in/name", "../out/target"}},
       true,
       OUTSIDE,
       "out/target"},
      {"an absolute link out of the folder",
       "out/target",
       nullptr,
       {{"in/name", "/out/target"}},
       true,
       OUTSIDE,
       "out/target"},
      {"a dangling link out of the folder",
       nullptr,
       "out",
       {{"in/name", "../out/new"}},
       false,
       OUTSIDE,
       "out/new"},
      {"a link to a link that leads out",
       "out/target",
       nullptr,
       {{"in/name", "hop"}, {"in/hop", "../out/target"}},
       true,
       OUTSIDE,
       "out/target"},
      {"a link through a linked folder that leads out",
       "out/target",
       nullptr,
       {{"in/sub", "../out"}, {"in/name", "sub/target"}},
       true,
       OUTSIDE,
       "out/target"},
      {"a folder", nullptr, "in/name", {}, true, EISDIR, nullptr},
      {"a link to a folder", nullptr, "in/sub", {{"in/name", "sub/"}}, true, EISDIR, nullptr},
      {"a link to itself", nullptr, nullptr, {{"in/name", "name"}}, false, ELOOP, nullptr},
  };
  for (const auto& c : cases) {
    for (const bool refuse : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (refuse ? ", refused" : ""));
      TempDir dir;
      std::filesystem::create_directories(dir.path() / "in");
      if (c.file) dir.write(c.file, "old content");
      if (c.folder) std::filesystem::create_directories(dir.path() / c.folder);
      for (const Link& link : c.links) {
        const std::filesystem::path text = link.text.starts_with('/')
                                               ? dir.path() / link.text.substr(1)
                                               : std::filesystem::path(link.text);
        std::filesystem::create_symlink(text, dir.path() / link.at);
      }
      auto folder = os_file_system().open_output_folder(dir.path() / "in");
      ASSERT_TRUE(folder);
      std::optional<Found> found;
      auto [existed, file, identity] = (*folder)->replace("name", [&](const Found& f) {
        found = f;
        return refuse ? std::optional(IoError::custom(IoErrorKind::InvalidInput, "no"))
                      : std::nullopt;
      });
      EXPECT_EQ(existed, c.existed);
      if (c.error > 0) {
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().os_code(), c.error);
        continue;
      }
      if (c.error == OUTSIDE) {
        ASSERT_FALSE(file);
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->outside);
        EXPECT_FALSE(found->identity);
        EXPECT_EQ(file.error().display(),
                  refuse ? "no" : "a link that leads outside the working folder");
        if (c.file) {
          EXPECT_EQ(dir.read(c.written), "old content");
        } else {
          EXPECT_FALSE(std::filesystem::exists(dir.path() / c.written)) << "made outside";
        }
        continue;
      }
      struct stat st {};
      ASSERT_EQ(found.has_value(), c.existed) << "asked about a file made new";
      if (found) {
        EXPECT_FALSE(found->outside);
        ASSERT_TRUE(found->identity);
        ASSERT_EQ(::stat((dir.path() / c.written).c_str(), &st), 0);
        EXPECT_EQ(found->identity->low, std::uint64_t(st.st_ino));
      }
      if (refuse && c.existed) {
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().display(), "no");
        EXPECT_EQ(dir.read(c.written), "old content");
        continue;
      }
      ASSERT_TRUE(file) << file.error().display();
      ASSERT_TRUE((*file)->write_all("new"));
      file->reset();
      EXPECT_EQ(dir.read(c.written), "new");
      ASSERT_EQ(::stat((dir.path() / c.written).c_str(), &st), 0);
      ASSERT_TRUE(identity);
      EXPECT_EQ(identity->low, std::uint64_t(st.st_ino)) << "the identity of the file written";
    }
  }
}

// Reservation set aside for more than is then written goes back when the file is
// closed: a write that fails early leaves no hidden blocks behind.
TEST(ReplaceFile, RoomSetAsideAndNotWrittenIsGivenBack) {
  TempDir dir;
  auto folder = os_file_system().open_output_folder(dir.path());
  ASSERT_TRUE(folder);
  auto [existed, file, identity] =
      (*folder)->replace("name", [](const Found&) { return std::nullopt; });
  ASSERT_TRUE(file);
  (*file)->expect(std::uint64_t{64} << 20);
  ASSERT_TRUE((*file)->write_all("a few bytes"));
  file->reset();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "name").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_LT(std::uint64_t(st.st_blocks) * 512, std::uint64_t{1} << 20);
  EXPECT_EQ(dir.read("name"), "a few bytes");
}

TEST(ReplaceFile, AMissingFolderCannotBeOpened) {
  TempDir dir;
  const auto folder = os_file_system().open_output_folder(dir.path() / "missing");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().os_code(), ENOENT);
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
