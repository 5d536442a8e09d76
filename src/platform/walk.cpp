#include "platform/walk.hpp"

#include <vector>

#include "platform/listing.hpp"

namespace converter::platform {
namespace {

using detail::Listed;
using detail::ListStep;

// One folder being walked: an open listing, or, once it had to be closed to
// stay within the limit, the rest of its entries held in memory.
struct Frame {
  std::filesystem::path path;
  std::unique_ptr<detail::Listing> listing;
  std::vector<Listed> rest;
  std::size_t rest_index = 0;

  ListStep take(Listed& out, IoError& error) {
    if (!listing) {
      if (rest_index == rest.size()) return ListStep::End;
      out = std::move(rest[rest_index++]);
      return ListStep::Entry;
    }
    return listing->next(out, error);
  }

  // Reads the rest of the listing into memory and closes it. An error ends
  // the held entries where it stood, as it would have ended the listing.
  void drain() {
    Listed item;
    IoError error = IoError::custom(IoErrorKind::Os, "");
    while (listing->next(item, error) == ListStep::Entry) rest.push_back(std::move(item));
    rest_index = 0;
    listing.reset();
  }
};

}  // namespace

struct Walker::State {
  std::filesystem::path root;
  bool started = false;
  std::optional<std::filesystem::path> descend;  // the folder to enter next
  std::vector<Frame> stack;

  std::size_t open_count() const noexcept {
    std::size_t n = 0;
    for (const auto& f : stack) n += f.listing ? 1 : 0;
    return n;
  }
};

Walker::Walker(std::filesystem::path root) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
}
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;
Walker::~Walker() = default;

std::size_t Walker::open_listings() const noexcept { return state_->open_count(); }

std::optional<std::expected<WalkEntry, IoError>> Walker::next() {
  State& s = *state_;
  if (!s.started) {
    s.started = true;
    auto kind = detail::root_kind(s.root);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == EntryKind::Folder) s.descend.emplace(s.root);
    return WalkEntry{s.root, detail::name_to_utf8(s.root.filename().native()), *kind};
  }
  if (s.descend) {
    std::filesystem::path folder = std::move(*s.descend);
    s.descend.reset();
    if (s.open_count() >= MAX_OPEN_LISTINGS) {
      for (auto& f : s.stack) {
        if (f.listing) {
          f.drain();
          break;
        }
      }
    }
    auto listing = detail::open_listing(folder);
    if (!listing) return std::unexpected(std::move(listing.error()));
    s.stack.push_back(Frame{std::move(folder), std::move(*listing), {}, 0});
  }
  while (!s.stack.empty()) {
    Frame& top = s.stack.back();
    Listed item;
    IoError error = IoError::custom(IoErrorKind::Os, "");
    switch (top.take(item, error)) {
      case ListStep::End: s.stack.pop_back(); continue;
      case ListStep::Error: s.stack.pop_back(); return std::unexpected(std::move(error));
      case ListStep::Entry: break;
    }
    WalkEntry entry{top.path / item.name, detail::name_to_utf8(item.name), item.kind};
    if (item.kind == EntryKind::Folder) s.descend.emplace(entry.path);
    return entry;
  }
  return std::nullopt;
}

}  // namespace converter::platform
