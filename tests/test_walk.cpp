/*
 * Builds real folder trees in temporary directories and checks what a Walker yields for them:
 * order, kinds of entry, error items and how many listings it holds open. Tests that need only the
 * result drain the walk through walk_all() and look entries up with index_of(). Tests that must
 * change something in the middle of a walk call next() themselves. The last one lowers the
 * descriptor limit of the whole process, which stays low until its DescriptorsUsedUp object is
 * gone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/walk.hpp"
#include "support/temp_dir.hpp"

namespace converter::platform {
namespace {

using testing::ScopedCwd;
using testing::TempDir;

struct Seen {
  std::string path;
  EntryKind kind;
};

// Each item has two layers: an empty outer value ends the walk, an empty inner one is an error,
// after which the walk goes on. Both counters are added to and not cleared, so callers start them
// at 0. `most_open` is sampled between calls to next(), so a peak inside a call goes unseen.
std::vector<Seen> walk_all(const std::filesystem::path& root, std::size_t* errors = nullptr,
                           std::size_t* most_open = nullptr) {
  std::vector<Seen> seen;
  Walker walker(os_file_system(), root);
  while (auto item = walker.next()) {
    if (most_open != nullptr) *most_open = std::max(*most_open, walker.open_listings());
    if (!*item) {
      if (errors != nullptr) ++*errors;
      continue;
    }
    seen.push_back({(*item)->path.string(), (*item)->kind});
  }
  return seen;
}

// Returns seen.size() for a path that is absent, which is no valid index but compares as later
// than every entry found.
std::size_t index_of(const std::vector<Seen>& seen, const std::string& path) {
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].path == path) return i;
  }
  return seen.size();
}

TEST(Walker, DepthFirstFolderBeforeContentsLinksNotFollowed) {
  TempDir dir;
  dir.write("a/b/deep.txt", "x");
  dir.write("a/one.txt", "x");
  dir.write("top.txt", "x");
  std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "link_to_a");
  std::filesystem::create_symlink(dir.path() / "top.txt", dir.path() / "link.txt");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.txt").c_str(), 0600), 0);

  const ScopedCwd cwd(dir.path());
  const auto seen = walk_all(".");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, ".");
  // The root, a, a/b, deep.txt, one.txt, top.txt, the two links and the pipe.
  EXPECT_EQ(seen.size(), 9u);
  const std::size_t a = index_of(seen, "./a");
  const std::size_t b = index_of(seen, "./a/b");
  const std::size_t deep = index_of(seen, "./a/b/deep.txt");
  const std::size_t one = index_of(seen, "./a/one.txt");
  ASSERT_LT(deep, seen.size());
  EXPECT_LT(a, b);
  EXPECT_LT(b, deep);
  // Whether b or one.txt comes first is left open. With ./a at index 4, its three descendants must
  // fill 5 to 7, so the largest lies 3 further on.
  EXPECT_LT(a, one);
  // The subtree of a comes in one piece.
  EXPECT_EQ(std::max({b, deep, one}) - a, 3u);
  EXPECT_EQ(seen[index_of(seen, "./link_to_a")].kind, EntryKind::Link);
  EXPECT_EQ(seen[index_of(seen, "./link.txt")].kind, EntryKind::Link);
  EXPECT_EQ(seen[index_of(seen, "./pipe.txt")].kind, EntryKind::Other);
  EXPECT_EQ(index_of(seen, "./link_to_a/one.txt"), seen.size());
}

TEST(Walker, RootThatIsALinkIsEntered) {
  TempDir dir;
  dir.write("real/f.txt", "x");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "root");
  const auto seen = walk_all(dir.path() / "root");
  ASSERT_EQ(seen.size(), 2u);
  // The root counts as the folder it leads to, while paths below keep the link's name, "root" and
  // not "real".
  EXPECT_EQ(seen[0].kind, EntryKind::Folder);
  EXPECT_EQ(seen[1].path, (dir.path() / "root" / "f.txt").string());
}

TEST(Walker, DeepTreeKeepsTheListingLimitAndLosesNothing) {
  TempDir dir;
  std::filesystem::path p = dir.path();
  std::size_t files = 0;
  for (int level = 0; level < 40; ++level) {
    p /= "d";
    for (int f = 0; f < 3; ++f) {
      dir.write(std::filesystem::relative(p / ("f" + std::to_string(f) + ".txt"), dir.path()), "x");
      ++files;
    }
  }
  std::size_t most_open = 0;
  const auto seen = walk_all(dir.path(), nullptr, &most_open);
  // An equality, so the tree must be deep enough to reach the limit; a limit above its 40 levels
  // needs a deeper tree here.
  EXPECT_EQ(most_open + 1, MAX_OPEN_LISTINGS);  // and the root
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const Seen& s) { return s.kind == EntryKind::File; }),
            static_cast<long>(files));
  // The root, 120 files and 40 folders: 161 entries.
  EXPECT_EQ(seen.size(), 1 + files + 40);
}

TEST(Walker, FolderRemovedBeforeItIsListedIsOneErrorItem) {
  TempDir dir;
  dir.write("gone/f.txt", "x");
  dir.write("stays.txt", "x");
  Walker walker(os_file_system(), dir.path());
  std::size_t errors = 0, files = 0;
  while (auto item = walker.next()) {
    if (!*item) {
      ++errors;
      continue;
    }
    // The folder's own item has come but its contents have not been listed yet, so f.txt never
    // counts as a file.
    if ((*item)->name == "gone") std::filesystem::remove_all((*item)->path);
    if ((*item)->kind == EntryKind::File) ++files;
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(files, 1u);
}

TEST(Walker, MissingRootIsOneErrorItem) {
  std::size_t errors = 0;
  EXPECT_TRUE(walk_all("/nonexistent/kavo/root", &errors).empty());
  EXPECT_EQ(errors, 1u);
}

// The descriptors of this process used up, all but `left` of them, for as
// long as it lives: a limit just above those in use, and /dev/null opened
// until no more can be.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int left) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit low = old_;
    // The limit bounds descriptor numbers: with 5 the lowest free, it becomes 69 and the loop
    // below can open at most 5 to 68. Only the soft limit changes, so the destructor may raise it
    // again.
    low.rlim_cur = rlim_t(lowest_free + 64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < left && !held_.empty(); ++i) give_back();
  }
  ~DescriptorsUsedUp() {
    while (!held_.empty()) give_back();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  // Needs a non-empty held_, and takes no lock: one thread at a time may call it.
  void give_back() {
    ::close(held_.back());
    held_.pop_back();
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

// A listing that finds no descriptor although it was paid for, with no
// listing open to give one back, waits for one the budget has given back
// where a file being read holds one; where none does, the folder is tried
// once more and is an error item.
TEST(Walker, AFolderThatFindsNoDescriptorWaitsWhereAFileBeingReadGivesOneBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own";
#endif
  for (const bool one_comes : {true, false}) {
    SCOPED_TRACE(one_comes ? "a descriptor comes" : "none comes");
    TempDir dir;
    dir.write("a.txt", "x");
    DescriptorBudget budget(64);
    std::optional<DescriptorsUsedUp> used_up;
    // A file another thread reads, closed 50 ms into the walk.
    std::optional<DescriptorBudget::Paid> being_read;
    if (one_comes) being_read = budget.try_pay();
    Walker walker(os_file_system(), dir.path(), MAX_OPEN_LISTINGS, &budget);
    ASSERT_TRUE(walker.next());  // the root itself
    used_up.emplace(1);          // the root opened, its listing finds none
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (one_comes) {
        // The descriptor is closed before the payment goes back, so that a walker woken by the
        // budget finds it free.
        used_up->give_back();
        being_read.reset();
      }
    });
    std::vector<std::string> seen;
    std::size_t errors = 0;
    while (auto item = walker.next()) {
      if (*item) {
        seen.push_back((*item)->name);
      } else {
        ++errors;
      }
    }
    // The thread uses used_up and being_read, so it must end before either is reset.
    reader.join();
    used_up.reset();
    // The root's item was taken before the loop, so it is not in `seen`.
    EXPECT_EQ(seen, one_comes ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{});
    EXPECT_EQ(errors, one_comes ? 0u : 1u);
  }
}

}  // namespace
}  // namespace converter::platform
