#include "formats/read_ahead.hpp"

#include <algorithm>
#include <new>
#include <thread>

namespace converter::formats {

ReadAhead::ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
                     platform::TextArena& arena,
                     std::function<bool(const platform::WalkEntry&)> is_input,
                     platform::Threading threading)
    : arena_(arena),
      is_input_(std::move(is_input)),
      walker_(file_system, folder),
      queue_(source_, LIMITS, workers(), threading) {}

std::size_t ReadAhead::workers() noexcept {
  return std::clamp(std::thread::hardware_concurrency(), 1u, WORKERS);
}

std::optional<ReadAhead::Source::Job> ReadAhead::take() noexcept {
  if (walk_failed_) return std::nullopt;
  try {
    for (;;) {
      auto item = walker_.next();
      if (!item) return std::nullopt;
      if (!item->has_value()) continue;  // a folder that could not be listed
      if (is_input_(**item)) {
        names_[names_taken_++ % names_.size()] = std::move((*item)->name);
        return std::move(**item);
      }
    }
  } catch (const std::bad_alloc&) {
    // No memory to go on walking: the walk ends here, and says so.
    walk_failed_ = true;
    names_[names_taken_++ % names_.size()].reset();
    return std::unexpected(platform::IoError::out_of_memory());
  }
}

const std::string* ReadAhead::next_begun() noexcept {
  if (!queue_.next_begun()) return nullptr;
  const auto& name = names_[names_read_ % names_.size()];
  return name ? &*name : nullptr;
}

std::optional<ReadAhead::Item> ReadAhead::next() noexcept {
  std::optional<Item> item = queue_.next();
  if (item) names_[names_read_++ % names_.size()].reset();
  return item;
}

ReadAhead::Item ReadAhead::make(Source::Job&& job) noexcept {
  if (!job) return std::unexpected(std::move(job.error()));
  // Whatever fails from here on, the file is in hand: it is that file's error.
  return File{sage::read_and_scan(*job->tree, job->below, arena_)};
}

}  // namespace converter::formats
