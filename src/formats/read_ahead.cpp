#include "formats/read_ahead.hpp"

#include <system_error>

namespace converter::formats {
namespace {

std::size_t size_of(const ReadAhead::File& file) noexcept {
  return file.text ? file.text->size() : 0;
}

bool full(std::size_t files, std::size_t bytes) noexcept {
  return files >= ReadAhead::MAX_FILES || bytes >= ReadAhead::MAX_BYTES;
}

bool half_full(std::size_t files, std::size_t bytes) noexcept {
  return files >= ReadAhead::MAX_FILES / 2 || bytes >= ReadAhead::MAX_BYTES / 2;
}

}  // namespace

ReadAhead::ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
                     platform::TextArena& arena,
                     std::function<bool(const platform::WalkEntry&)> is_input)
    : file_system_(file_system),
      arena_(arena),
      is_input_(std::move(is_input)),
      walker_(file_system, folder) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No second thread: next() walks and reads by itself.
  }
}

ReadAhead::~ReadAhead() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<ReadAhead::File> ReadAhead::next_of_walk() {
  while (auto item = walker_.next()) {
    if (!item->has_value()) continue;  // a folder that could not be listed
    platform::WalkEntry& entry = **item;
    if (!is_input_(entry)) continue;
    auto text = file_system_.read_whole_file(entry.path, arena_);
    return File{std::move(entry.name), std::move(entry.path), std::move(text)};
  }
  return std::nullopt;
}

void ReadAhead::run() noexcept {
  try {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!stop_ && full(ready_.size(), ready_bytes_)) {
          reader_waits_ = true;
          changed_.wait(lock, [this] { return stop_ || !half_full(ready_.size(), ready_bytes_); });
          reader_waits_ = false;
        }
        if (stop_) break;
      }
      std::optional<File> file = next_of_walk();
      if (!file) break;
      bool wake = false;
      {
        const std::lock_guard lock(mutex_);
        ready_bytes_ += size_of(*file);
        ready_.push_back(std::move(*file));
        wake = taker_waits_ && half_full(ready_.size(), ready_bytes_);
      }
      if (wake) changed_.notify_all();
    }
  } catch (...) {
    const std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
  }
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

std::optional<ReadAhead::File> ReadAhead::next() {
  if (!thread_.joinable()) return next_of_walk();
  std::unique_lock lock(mutex_);
  if (ready_.empty() && !done_) {
    taker_waits_ = true;
    changed_.wait(lock, [this] { return done_ || half_full(ready_.size(), ready_bytes_); });
    taker_waits_ = false;
  }
  if (ready_.empty()) {
    if (failure_) std::rethrow_exception(failure_);
    return std::nullopt;
  }
  File file = std::move(ready_.front());
  ready_.pop_front();
  ready_bytes_ -= size_of(file);
  const bool wake = reader_waits_ && !half_full(ready_.size(), ready_bytes_);
  lock.unlock();
  if (wake) changed_.notify_all();
  return file;
}

}  // namespace converter::formats
