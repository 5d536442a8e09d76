#include "platform/walk.hpp"

#include <vector>

#include "platform/file_names.hpp"

namespace converter::platform {
namespace {

// One folder being walked: an open listing, or, once it had to be closed to
// stay within the limit, the rest of its entries held in memory.
struct Frame {
  std::filesystem::path below;  // the folder, below the root
  std::unique_ptr<Listing> listing;
  std::optional<DescriptorBudget::Paid> paid;  // for the listing's descriptor
  std::vector<Listed> rest;
  std::size_t rest_index = 0;
  std::optional<IoError> rest_error;  // what ended the listing while it was drained

  std::expected<std::optional<Listed>, IoError> take() {
    if (listing) return listing->next();
    if (rest_index < rest.size()) return std::move(rest[rest_index++]);
    if (rest_error) return std::unexpected(std::move(*std::exchange(rest_error, std::nullopt)));
    return std::nullopt;
  }

  // Reads the rest of the listing into memory and closes it. An error is
  // kept to end the held entries where it stood, as it would have ended the
  // listing.
  void drain() {
    for (;;) {
      auto item = listing->next();
      if (!item) {
        rest_error = std::move(item.error());
        break;
      }
      if (!*item) break;
      rest.push_back(std::move(**item));
    }
    rest_index = 0;
    listing.reset();
    paid.reset();
  }
};

}  // namespace

struct Walker::State {
  FileSystem* file_system;
  std::filesystem::path root;
  std::size_t listings = MAX_OPEN_LISTINGS;  // open at most, the root counted
  DescriptorBudget* descriptors = nullptr;
  std::optional<DescriptorBudget::Paid> tree_paid;
  std::shared_ptr<Tree> tree;  // opened when the walk enters the root
  bool started = false;
  std::optional<std::filesystem::path> descend;  // the folder to enter next, below the root
  std::vector<Frame> stack;

  // Reads the oldest open listing to its end and closes it: false when
  // none is open.
  bool drain_oldest() {
    for (auto& f : stack) {
      if (f.listing) {
        f.drain();
        return true;
      }
    }
    return false;
  }

  // One descriptor paid for, the oldest open listing closed first where
  // none is free; nullopt where the walk pays for none.
  std::optional<DescriptorBudget::Paid> pay() {
    if (descriptors == nullptr) return std::nullopt;
    constexpr std::size_t front = DescriptorBudget::FRONT;
    for (;;) {
      if (auto paid = descriptors->try_pay(front, DescriptorBudget::Hold::Long)) return paid;
      if (!drain_oldest()) return descriptors->pay(front, DescriptorBudget::Hold::Long);
    }
  }

  // After an open found no descriptor: true once one may be free.
  bool descriptor_given_back() {
    if (drain_oldest()) return true;
    return descriptors != nullptr && descriptors->wait_for_return();
  }

  std::size_t open_count() const noexcept {
    std::size_t n = 0;
    for (const auto& f : stack) n += f.listing ? 1 : 0;
    return n;
  }
};

Walker::Walker(FileSystem& file_system, std::filesystem::path root, std::size_t listings,
               DescriptorBudget* descriptors)
    : state_(std::make_unique<State>()) {
  state_->file_system = &file_system;
  state_->root = std::move(root);
  state_->listings = std::max<std::size_t>(listings, 2);
  state_->descriptors = descriptors;
}
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;
Walker::~Walker() = default;

std::size_t Walker::open_listings() const noexcept { return state_->open_count(); }

std::optional<std::expected<WalkEntry, IoError>> Walker::next() {
  State& s = *state_;
  if (!s.started) {
    s.started = true;
    auto kind = s.file_system->root_kind(s.root);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == EntryKind::Folder) s.descend.emplace();
    return WalkEntry{s.root, {}, name_to_utf8(s.root.filename().native()), *kind, nullptr};
  }
  if (s.descend) {
    std::filesystem::path below = std::move(*s.descend);
    s.descend.reset();
    if (!s.tree) {
      s.tree_paid = s.pay();
      auto tree = s.file_system->open_tree(s.root);
      if (!tree) {
        s.tree_paid.reset();
        return std::unexpected(std::move(tree.error()));
      }
      s.tree = std::move(*tree);
    }
    // The opened root holds a descriptor of its own, which counts as one
    // of the listings.
    if (s.open_count() + 1 >= s.listings) s.drain_oldest();
    for (bool last_try = false;;) {
      std::optional<DescriptorBudget::Paid> paid = s.pay();
      auto listing = s.tree->open_listing(below);
      if (listing) {
        s.stack.push_back(
            Frame{std::move(below), std::move(*listing), std::move(paid), {}, 0, std::nullopt});
        // Kept open, it would leave too few for the files to be read.
        if (s.descriptors != nullptr && s.descriptors->scarce()) {
          s.stack.back().drain();
        }
        break;
      }
      // Out of descriptors although paid for: each listing held in memory
      // gives one back, else one the budget had given back.
      paid.reset();
      if (!listing.error().out_of_descriptors() || last_try) {
        return std::unexpected(std::move(listing.error()));
      }
      last_try = !s.descriptor_given_back();
    }
  }
  while (!s.stack.empty()) {
    Frame& top = s.stack.back();
    auto item = top.take();
    if (!item) {
      IoError error = std::move(item.error());
      s.stack.pop_back();
      return std::unexpected(std::move(error));
    }
    if (!*item) {
      s.stack.pop_back();
      continue;
    }
    Listed& listed = **item;
    std::filesystem::path below = top.below / listed.name;
    WalkEntry entry{s.root / below, std::move(below), name_to_utf8(listed.name),
                    listed.kind,    s.tree,           listed.identity};
    if (listed.kind == EntryKind::Folder) s.descend.emplace(entry.below);
    return entry;
  }
  return std::nullopt;
}

}  // namespace converter::platform
