#include "formats/read_ahead.hpp"

#include <algorithm>
#include <new>
#include <variant>

namespace converter::formats {

namespace {

std::size_t workers(const sage::Options& options) noexcept {
  return options.threading == platform::Threading::Worker ? ReadAhead::IN_FLIGHT : 0;
}

// Listings the walk may keep open: as many as the walk may keep at most
// (the root counted) where the descriptors are plenty, fewer where they are
// few, so that a third of them at most are the walk's.
std::size_t listings_for(const platform::DescriptorBudget& descriptors) noexcept {
  return std::clamp<std::size_t>(descriptors.count() / 3, 2, platform::MAX_OPEN_LISTINGS);
}

// The budget, with job 0 its front before any worker pays from it.
platform::DescriptorBudget& front_at_first_job(platform::DescriptorBudget& descriptors) noexcept {
  descriptors.move_front(0);
  return descriptors;
}

}  // namespace

ReadAhead::ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
                     platform::TextArena& arena,
                     std::function<bool(const platform::WalkEntry&)> is_input,
                     sage::Options options, platform::DescriptorBudget& descriptors)
    : descriptors_(front_at_first_job(descriptors)),
      is_input_(std::move(is_input)),
      reader_(arena, {memory_, compute_, descriptors_}, options),
      walker_(file_system, folder, listings_for(descriptors), &descriptors),
      queue_(source_, LIMITS, workers(options), options.threading) {}

ReadAhead::~ReadAhead() {
  // Nothing the workers still make waits for the read phase any more.
  memory_.open();
  descriptors_.everyone_front();
}

std::optional<ReadAhead::Job> ReadAhead::take() noexcept {
  if (walk_failed_) return std::nullopt;
  try {
    for (;;) {
      auto item = walker_.next();
      if (!item) return std::nullopt;
      if (!item->has_value()) continue;  // a folder that could not be listed
      if (is_input_(**item)) {
        std::string name = std::move((*item)->name);
        return Job{taking_++, std::move(name), std::move(*item)};
      }
    }
  } catch (const std::bad_alloc&) {
    // No memory to go on walking: the walk ends here, and says so.
    walk_failed_ = true;
    return Job{taking_++, std::nullopt, std::unexpected(platform::IoError::out_of_memory())};
  }
}

const std::string* ReadAhead::next_begun() noexcept {
  const Job* job = queue_.next_begun();
  return job && job->name ? &*job->name : nullptr;
}

std::optional<ReadAhead::Item> ReadAhead::next() noexcept {
  std::optional<Made> made = queue_.next();
  if (!made) return std::nullopt;
  // The file leaves the window; the read phase waits for the next one.
  ++handed_;
  memory_.handed_out(*made ? (*made)->admitted : 0, handed_);
  descriptors_.move_front(handed_);
  if (!*made) return std::unexpected(std::move(made->error()));
  if (auto* large = std::get_if<sage::FileReader::Large>(&(*made)->file)) {
    return File{reader_.read_large(*large)};
  }
  return File{std::move(std::get<sage::InputFile>((*made)->file))};
}

}  // namespace converter::formats
