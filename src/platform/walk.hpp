// The directory walker: depth first, a folder before its contents, entries in
// the order the file system lists them, links never followed (a root that is
// a link is entered). Every folder is opened from the root that was opened
// first, with no link followed on the way, so a folder that is swapped for a
// link after its parent was listed is not entered: it is dropped like a
// folder that vanished. Iterative, so no depth of nesting can exhaust the
// stack; at most MAX_OPEN_LISTINGS folder listings are open at once, the
// opened root counted as one. Where the walk pays for its folders from a
// descriptor budget, a folder is paid for before it is opened (the oldest
// open listing read into memory and closed first where none is free), and
// one that would leave the budget scarce is read into memory and closed at
// once. A folder that cannot be opened for want of a descriptor is opened
// again once the oldest open listing is read into memory and closed, or
// once the budget had one given back.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/descriptor_budget.hpp"
#include "platform/file_system.hpp"
#include "platform/io_error.hpp"

namespace converter::platform {

struct WalkEntry {
  std::filesystem::path path;   // begins with the root
  std::filesystem::path below;  // the same below the root, exact bytes for opening in `tree`
  std::string name;             // final path component as UTF-8, U+FFFD for invalid parts
  EntryKind kind;
  std::shared_ptr<Tree> tree;  // the opened root; null for the root's own entry
  std::optional<FileIdentity> identity = std::nullopt;  // as the listing told
};

inline constexpr std::size_t MAX_OPEN_LISTINGS = 10;

class Walker {
 public:
  // Walks `root` on `file_system`, which must outlive the walker (as must
  // the budget), with at most `listings` listings open, the opened root
  // counted as one (at least two: the root and one listing), paying for
  // their descriptors from `descriptors` where given. The walk pays as the
  // front: whatever job it takes next, the jobs before it may wait for it,
  // and a folder it keeps open never takes the reserve.
  Walker(FileSystem& file_system, std::filesystem::path root,
         std::size_t listings = MAX_OPEN_LISTINGS, DescriptorBudget* descriptors = nullptr);
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;
  ~Walker();

  // The next walk item: an entry, or an error item (a folder that could not
  // be listed, a root that could not be examined); nullopt at the end.
  std::optional<std::expected<WalkEntry, IoError>> next();

  // How many listings are open right now (for tests of the limit).
  std::size_t open_listings() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace converter::platform
