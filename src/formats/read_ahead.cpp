#include "formats/read_ahead.hpp"

#include <algorithm>
#include <new>

#include "formats/sage/file_scan.hpp"

namespace converter::formats {

ReadAhead::ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
                     platform::TextArena& arena,
                     std::function<bool(const platform::WalkEntry&)> is_input,
                     platform::Threading threading, PartSizes parts)
    : arena_(arena),
      parts_(parts),
      helpers_(threading == platform::Threading::Worker ? workers() - 1 : 0),
      is_input_(std::move(is_input)),
      // Each worker besides the first may hold an input of its own: the
      // walk keeps one listing fewer open for each, so that the files read
      // at once fit the descriptors one reader would need.
      walker_(file_system, folder, platform::MAX_OPEN_LISTINGS - helpers_),
      queue_(source_, LIMITS, workers(), threading) {}

std::size_t ReadAhead::workers() noexcept { return platform::workers_for(WORKERS); }

std::optional<ReadAhead::Job> ReadAhead::take() noexcept {
  for (;;) {
    {
      const std::lock_guard lock(help_mutex_);
      if (help_wanted_ > 0 || (walk_ended_ && sizing_ > 0)) {
        helping_[names_taken_ % names_.size()] = 1;
        names_[names_taken_++ % names_.size()].reset();
        const bool help = help_wanted_ > 0;
        if (help) --help_wanted_;
        return Job{platform::WalkEntry{}, help ? help_ : nullptr, !help};
      }
      if (walk_ended_) return std::nullopt;
    }
    helping_[names_taken_ % names_.size()] = 0;
    if (walk_failed_) return std::nullopt;
    try {
      for (;;) {
        auto item = walker_.next();
        if (!item) break;
        if (!item->has_value()) continue;  // a folder that could not be listed
        if (is_input_(**item)) {
          names_[names_taken_++ % names_.size()] = std::move((*item)->name);
          if (helpers_ > 0) {
            const std::lock_guard lock(help_mutex_);
            ++sizing_;
          }
          return Job{std::move(**item), nullptr};
        }
      }
    } catch (const std::bad_alloc&) {
      // No memory to go on walking: the walk ends here, and says so.
      walk_failed_ = true;
      names_[names_taken_++ % names_.size()].reset();
      return Job{std::unexpected(platform::IoError::out_of_memory()), nullptr};
    }
    // The walk has ended: what is left is lingering for files not yet
    // sized, or the end.
    const std::lock_guard lock(help_mutex_);
    walk_ended_ = true;
  }
}

const std::string* ReadAhead::next_begun() noexcept {
  for (;;) {
    if (!queue_.next_begun()) return nullptr;
    if (!helping_[names_read_ % names_.size()]) break;
    // A help job's item is none: it goes unseen.
    static_cast<void>(queue_.next());
    ++names_read_;
  }
  const auto& name = names_[names_read_ % names_.size()];
  return name ? &*name : nullptr;
}

std::optional<ReadAhead::Item> ReadAhead::next() noexcept {
  for (;;) {
    std::optional<Made> made = queue_.next();
    if (!made) return std::nullopt;
    names_[names_read_++ % names_.size()].reset();
    if (!*made) return std::unexpected(std::move(made->error()));
    if (**made) return std::move(***made);
  }
}

void ReadAhead::sized() noexcept {
  if (helpers_ == 0) return;  // nobody waits for it
  {
    const std::lock_guard lock(help_mutex_);
    --sizing_;
  }
  help_changed_.notify_all();
}

ReadAhead::Made ReadAhead::make(Job&& job) noexcept {
  if (job.linger) {
    // Until every file taken is sized (this worker's own were made before
    // this job) or one of them asks for help.
    std::shared_ptr<PartedRead> help;
    {
      std::unique_lock lock(help_mutex_);
      help_changed_.wait(lock, [this] { return sizing_ == 0 || help_wanted_ > 0; });
      if (help_wanted_ > 0) {
        --help_wanted_;
        help = help_;
      }
    }
    if (help) help->help();
    return std::optional<File>();
  }
  if (job.help) {
    job.help->help();
    return std::optional<File>();
  }
  if (!job.entry) return std::unexpected(std::move(job.entry.error()));
  // Whatever fails from here on, the file is in hand: it is that file's error.
  return std::optional<File>(File{read_and_scan(*job.entry)});
}

sage::InputFile ReadAhead::read_and_scan(const platform::WalkEntry& entry) noexcept {
  bool sized_yet = false;
  const auto size_known = [this, &sized_yet] {
    if (!sized_yet) sized();
    sized_yet = true;
  };
  std::optional<sage::InputFile> read;
  std::optional<platform::FileIdentity> identity;
  try {
    auto file = entry.tree->open_file(entry.below);
    if (!file) {
      size_known();
      return sage::InputFile::failed(std::move(file.error()));
    }
    identity = (*file)->identity();
    const std::size_t size = (*file)->size();
    const bool helped = helpers_ > 0 && size >= parts_.split && size + 1 > size;
    std::optional<platform::TextArena::Room> room;
    if (helped) room = arena_.reserve(size + 1);
    if (room) {
      const std::size_t parts = (size + parts_.part - 1) / std::max<std::size_t>(parts_.part, 1);
      auto parted = std::make_shared<PartedRead>(std::move(*file), arena_, std::move(*room), parts);
      {
        const std::lock_guard lock(help_mutex_);
        help_ = parted;
        help_wanted_ = helpers_;
      }
      help_changed_.notify_all();
      size_known();
      read = parted->finish();
      const std::lock_guard lock(help_mutex_);
      help_wanted_ = 0;
      help_.reset();
    } else {
      size_known();
      read = sage::read_and_scan(**file, arena_);
    }
  } catch (const std::bad_alloc&) {
    size_known();
    read = sage::InputFile::failed(platform::IoError::out_of_memory());
  }
  // A file that changed size while its parts were read is read again, whole.
  if (!read) read = sage::read_and_scan(*entry.tree, entry.below, arena_);
  read->identity = identity;
  return std::move(*read);
}

}  // namespace converter::formats
