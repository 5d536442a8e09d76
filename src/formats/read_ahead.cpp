#include "formats/read_ahead.hpp"

#include <new>

namespace converter::formats {

namespace {

std::size_t workers(platform::Threading threading) noexcept {
  return threading == platform::Threading::Worker ? ReadAhead::IN_FLIGHT : 0;
}

}  // namespace

ReadAhead::ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
                     platform::TextArena& arena,
                     std::function<bool(const platform::WalkEntry&)> is_input,
                     platform::Threading threading, sage::PartSizes parts)
    : arena_(arena),
      parts_(parts),
      threading_(threading),
      is_input_(std::move(is_input)),
      // A worker may hold an input, and the read phase a large file
      // besides: the walk keeps one listing fewer open, so that these fit
      // the descriptors one reader would need. Where the other workers'
      // inputs find none, they wait for one (open).
      walker_(file_system, folder, platform::MAX_OPEN_LISTINGS - 1,
              [this] { return queue_.wait_for_release(); }),
      queue_(source_, LIMITS, workers(threading), threading) {}

std::size_t ReadAhead::Source::weigh(const Item& item) const noexcept {
  if (!item) return 0;
  if (const auto* large = std::get_if<LargeFile>(&*item)) return large->file->size();
  const auto& input = std::get<sage::InputFile>(*item);
  return input.text ? input.text->size() : 0;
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
        return Job{std::move(name), std::move(*item)};
      }
    }
  } catch (const std::bad_alloc&) {
    // No memory to go on walking: the walk ends here, and says so.
    walk_failed_ = true;
    return Job{std::nullopt, std::unexpected(platform::IoError::out_of_memory())};
  }
}

const std::string* ReadAhead::next_begun() noexcept {
  const Job* job = queue_.next_begun();
  return job && job->name ? &*job->name : nullptr;
}

std::optional<ReadAhead::Item> ReadAhead::next() noexcept {
  std::optional<Made> made = queue_.next();
  if (!made) return std::nullopt;
  if (!*made) return std::unexpected(std::move(made->error()));
  if (auto* large = std::get_if<LargeFile>(&**made)) return File{read_large(*large)};
  return File{std::move(std::get<sage::InputFile>(**made))};
}

std::expected<std::unique_ptr<platform::ReadableFile>, platform::IoError> ReadAhead::open(
    const platform::WalkEntry& entry) {
  for (;;) {
    auto file = entry.tree->open_file(entry.below);
    if (file || !file.error().out_of_descriptors()) return file;
    // With no other file in the workers' hands, one more try: a listing
    // or a file of the read phase may have been closed meanwhile.
    if (!queue_.wait_for_release()) return entry.tree->open_file(entry.below);
  }
}

ReadAhead::Made ReadAhead::make(std::expected<platform::WalkEntry, platform::IoError> job,
                                platform::Making& making) noexcept {
  if (!job) return std::unexpected(job.error());
  // Whatever fails from here on, the file is in hand: it is that file's error.
  // A file that cannot be opened is still one of the run's inputs, known by
  // what its listing told.
  const platform::WalkEntry& entry = *job;
  std::optional<platform::FileIdentity> identity = entry.identity;
  auto failed = [&identity](platform::IoError error) {
    sage::InputFile input = sage::InputFile::failed(std::move(error));
    input.identity = identity;
    return input;
  };
  try {
    auto file = open(entry);
    if (!file) return failed(std::move(file.error()));
    if (auto opened = (*file)->identity()) identity = opened;
    const std::size_t size = (*file)->size();
    if (size >= parts_.split && size > 0) {
      return LargeFile{std::move(*file), entry.tree, entry.below, identity};
    }
    // A small file is read and scanned without asking the queue: asking
    // costs more than the work, and all the workers' small files together
    // weigh little. A larger one counts against the bytes read ahead before
    // it is read; a file that has to wait for room is closed meanwhile, so
    // that it holds no descriptor another file may be waiting for.
    const bool small = size < SMALL_FILE;
    if (!small && !making.try_admit(size)) {
      file->reset();
      making.admit(size);
      file = open(entry);
      if (!file) return failed(std::move(file.error()));
      if (auto opened = (*file)->identity()) identity = opened;
    }
    sage::InputFile read = sage::read_input(**file, arena_);
    // Closed before the scan, which waits its turn at a core.
    file->reset();
    std::optional<platform::Making::Computing> turn;
    if (!small) turn.emplace(making.compute());
    sage::scan_input(read, arena_);
    read.identity = identity;
    return read;
  } catch (const std::bad_alloc&) {
    return failed(platform::IoError::out_of_memory());
  }
}

sage::InputFile ReadAhead::read_large(LargeFile& large) noexcept {
  std::optional<sage::InputFile> read =
      sage::read_in_parts(*large.file, arena_, parts_.part, threading_);
  // A file that changed size while its parts were read is read again, whole.
  if (!read) read = sage::read_and_scan(*large.tree, large.below, arena_);
  read->identity = large.identity;
  return std::move(*read);
}

}  // namespace converter::formats
