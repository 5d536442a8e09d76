#include "formats/read_ahead.hpp"

#include <algorithm>
#include <new>

namespace converter::formats {

namespace {

std::size_t workers(platform::Threading threading) noexcept {
  return threading == platform::Threading::Worker ? ReadAhead::IN_FLIGHT : 0;
}

// Listings the walk may keep open: as many as the specification allows
// (the root counted) where the descriptors are plenty, fewer where they are
// few, so that a third of them at most are the walk's.
std::size_t listings_for(const platform::DescriptorBudget& descriptors) noexcept {
  return std::clamp<std::size_t>(descriptors.count() / 3, 2, platform::MAX_OPEN_LISTINGS);
}

// The queue's limits where `descriptors` are as many as they are.
platform::QueueLimits limits_for(const platform::DescriptorBudget& descriptors) noexcept {
  platform::QueueLimits limits = ReadAhead::LIMITS;
  if (descriptors.count() < 2 * ReadAhead::IN_FLIGHT) limits.wake_consumer_after = 1;
  return limits;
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
                     platform::Threading threading, sage::PartSizes parts,
                     platform::DescriptorBudget& descriptors)
    : arena_(arena),
      parts_(parts),
      threading_(threading),
      is_input_(std::move(is_input)),
      descriptors_(front_at_first_job(descriptors)),
      walker_(file_system, folder, listings_for(descriptors), &descriptors),
      queue_(source_, limits_for(descriptors), workers(threading), threading) {}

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
  memory_.handed_out(made->admitted, handed_);
  descriptors_.move_front(handed_);
  if (!made->made) return std::unexpected(std::move(made->made.error()));
  if (auto* large = std::get_if<LargeFile>(&*made->made)) return File{read_large(*large)};
  return File{std::move(std::get<sage::InputFile>(*made->made))};
}

std::expected<ReadAhead::Opened, platform::IoError> ReadAhead::open(
    platform::Tree& tree, const std::filesystem::path& below, std::size_t job) {
  for (;;) {
    Opened opened{nullptr, descriptors_.pay(job)};
    auto file = tree.open_file(below);
    if (file) {
      opened.file = std::move(*file);
      return opened;
    }
    if (!file.error().out_of_descriptors()) return std::unexpected(std::move(file.error()));
    // The process has none left although this one was paid for: again
    // once one is given back, or a last time where none will be.
    opened.paid.reset();
    if (!descriptors_.wait_for_return()) {
      file = tree.open_file(below);
      if (!file) return std::unexpected(std::move(file.error()));
      return Opened{std::move(*file), std::nullopt};
    }
  }
}

ReadAhead::Made ReadAhead::make(Job& job) noexcept {
  if (!job.entry) return Made{std::unexpected(job.entry.error())};
  // Whatever fails from here on, the file is in hand: it is that file's error.
  // A file that cannot be opened is still one of the run's inputs, known by
  // what its listing told.
  const platform::WalkEntry& entry = *job.entry;
  std::optional<platform::FileIdentity> identity = entry.identity;
  std::size_t admitted = 0;
  auto failed = [&](platform::IoError error) {
    sage::InputFile input = sage::InputFile::failed(std::move(error));
    input.identity = identity;
    return Made{std::move(input), admitted};
  };
  try {
    auto opened = open(*entry.tree, entry.below, job.number);
    if (!opened) return failed(std::move(opened.error()));
    if (auto id = opened->file->identity()) identity = id;
    const std::size_t size = opened->file->size();
    // A small file is read and scanned without asking for room or a turn:
    // asking costs more than the work, and all the workers' small files
    // together weigh little. A larger one counts against the window before
    // it is read; a file that has to wait for room is closed meanwhile, so
    // that it holds no descriptor another file may be waiting for.
    const bool small = size < SMALL_FILE;
    if (!small && !memory_.try_admit(job.number, size)) {
      opened->file.reset();
      opened->paid.reset();
      memory_.admit(job.number, size);
      opened = open(*entry.tree, entry.below, job.number);
      if (!opened) return failed(std::move(opened.error()));
      if (auto id = opened->file->identity()) identity = id;
    }
    if (!small) admitted = size;
    if (size >= parts_.split && size > 0) {
      return Made{LargeFile{entry.tree, entry.below, identity, size}, admitted};
    }
    sage::InputFile read = sage::read_input(*opened->file, arena_);
    // Closed before the scan, which waits its turn at a core.
    opened->file.reset();
    opened->paid.reset();
    std::optional<platform::ComputeBudget::Turn> turn;
    if (!small) turn.emplace(compute_.take());
    sage::scan_input(read, arena_);
    read.identity = identity;
    return Made{std::move(read), admitted};
  } catch (const std::bad_alloc&) {
    return failed(platform::IoError::out_of_memory());
  }
}

sage::InputFile ReadAhead::read_large(LargeFile& large) noexcept {
  std::optional<sage::InputFile> read;
  try {
    // Opened again, as the front: nothing else waits for the read phase.
    auto opened = open(*large.tree, large.below, platform::DescriptorBudget::FRONT);
    if (!opened) {
      read = sage::InputFile::failed(std::move(opened.error()));
    } else if (opened->file->size() == large.size && opened->file->identity() == large.identity) {
      read = sage::read_in_parts(*opened->file, arena_, parts_.part, threading_);
    }
    if (!read) {
      // Another file, or one that changed size while it waited or while its
      // parts were read, is read again whole, with the descriptor paid for.
      if (opened) opened->file.reset();
      read = sage::read_and_scan(*large.tree, large.below, arena_);
    }
  } catch (const std::bad_alloc&) {
    read = sage::InputFile::failed(platform::IoError::out_of_memory());
  }
  read->identity = large.identity;
  return std::move(*read);
}

}  // namespace converter::formats
