#include "formats/read_ahead.hpp"

#include <new>

namespace converter::formats {

ReadAhead::ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
                     platform::TextArena& arena,
                     std::function<bool(const platform::WalkEntry&)> is_input,
                     platform::Threading threading)
    : file_system_(file_system),
      arena_(arena),
      is_input_(std::move(is_input)),
      walker_(file_system, folder),
      queue_(Produce{this}, Weigh{}, LIMITS, threading) {}

std::optional<ReadAhead::Item> ReadAhead::produce() noexcept {
  if (walk_failed_) return std::nullopt;
  for (;;) {
    std::optional<platform::WalkEntry> entry;
    try {
      auto item = walker_.next();
      if (!item) return std::nullopt;
      if (!item->has_value()) continue;  // a folder that could not be listed
      if (!is_input_(**item)) continue;
      entry.emplace(std::move(**item));
      // Whatever fails from here on, the file is in hand: it is that file's error.
      auto text = file_system_.read_whole_file(entry->path, arena_);
      return File{std::move(entry->name), std::move(entry->path), std::move(text)};
    } catch (const std::bad_alloc&) {
      if (entry) {
        return File{std::move(entry->name), std::move(entry->path),
                    std::unexpected(platform::IoError::out_of_memory())};
      }
      // No memory to go on walking: the walk ends here, and says so.
      walk_failed_ = true;
      return std::unexpected(platform::IoError::out_of_memory());
    }
  }
}

}  // namespace converter::formats
