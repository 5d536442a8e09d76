/*
 * Splits the reading and scanning of a file into numbered tasks that threads draw from one shared
 * counter in help(). Whichever thread finishes the last read runs all_read(), which cuts the text
 * and sets cut_, and the scan tasks wait for that. finish() helps too, waits for every task and
 * then picks the outcome.
 */
#include "formats/parted_read.hpp"

#include <algorithm>

#include "formats/sage/file_parts.hpp"
#include "formats/sage/file_scan.hpp"

namespace converter::formats {

PartedRead::PartedRead(std::unique_ptr<platform::ReadableFile> file, platform::TextArena& arena,
                       platform::TextArena::Room room, std::size_t parts)
    : file_(std::move(file)),
      arena_(arena),
      room_(std::move(room)),
      size_(file_->size()),
      parts_(std::max<std::size_t>(parts, 1)),
      errors_(parts_),
      scans_(parts_),
      cuts_(parts_ + 1) {}

void PartedRead::help() noexcept {
  for (;;) {
    const std::size_t task = next_task_.fetch_add(1);
    // With 3 parts, tasks 0 to 2 read and 3 to 5 scan. The reads are all drawn before the first
    // scan, so a thread waiting in scan_part() waits only for reads that other threads already
    // hold.
    if (task >= 2 * parts_) return;
    if (task < parts_) {
      read_part(task);
    } else {
      scan_part(task - parts_);
    }
    {
      const std::lock_guard lock(mutex_);
      ++done_;
    }
    changed_.notify_all();
  }
}

void PartedRead::read_part(std::size_t part) noexcept {
  const std::size_t begin = size_ / parts_ * part;
  // The last part takes the remainder: 10 bytes in 3 parts give 0 to 3, 3 to 6 and 6 to 10.
  const std::size_t end = part + 1 == parts_ ? size_ : size_ / parts_ * (part + 1);
  bool ended_early = false;
  room_.ready(begin, end);  // by the part's own reader, side by side with the others
  for (std::size_t at = begin; at < end;) {
    std::expected<std::size_t, platform::IoError> got = [&] {
      try {
        return file_->read_at(at, room_.data() + at, end - at);
      } catch (const std::bad_alloc&) {
        return std::expected<std::size_t, platform::IoError>(std::unexpect,
                                                             platform::IoError::out_of_memory());
      }
    }();
    if (!got) {
      errors_[part] = std::move(got.error());
      break;
    }
    if (*got == 0) {
      ended_early = true;  // the file shrank
      break;
    }
    at += *got;
  }
  bool last = false;
  {
    const std::lock_guard lock(mutex_);
    changed_size_ = changed_size_ || ended_early;
    // Counted under the lock, so exactly one thread finds itself last, and it sees the errors the
    // others stored.
    last = ++read_ == parts_;
  }
  if (last) all_read();
}

void PartedRead::all_read() noexcept {
  // A file that grew has a byte past its size: the room holds one more.
  char past = 0;
  // Stays true when the read throws: a size that could not be confirmed counts as changed.
  bool grew = true;
  try {
    const auto got = file_->read_at(size_, &past, 1);
    grew = !got || *got != 0;
  } catch (const std::bad_alloc&) {
  }
  const bool failed = std::any_of(errors_.begin(), errors_.end(),
                                  [](const auto& error) { return error.has_value(); });
  sage::cut_at_line_feeds({room_.data(), size_}, cuts_);
  {
    const std::lock_guard lock(mutex_);
    changed_size_ = changed_size_ || grew;
    scans_wanted_ = !failed && !changed_size_;
    // Set even when no scan is wanted, or the waiting scan tasks would never end.
    cut_ = true;
  }
  changed_.notify_all();
}

void PartedRead::scan_part(std::size_t part) noexcept {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return cut_; });
  }
  if (!scans_wanted_) return;
  scans_[part] =
      sage::scan_and_reorder({room_.data() + cuts_[part], cuts_[part + 1] - cuts_[part]}, arena_);
}

std::optional<sage::InputFile> PartedRead::finish() noexcept {
  help();
  {
    std::unique_lock lock(mutex_);
    // Other threads may still be scanning in the room when help() returns.
    changed_.wait(lock, [this] { return done_ == 2 * parts_; });
  }
  for (auto& error : errors_) {
    if (error) return sage::InputFile::failed(std::move(*error));
  }
  if (changed_size_) return std::nullopt;
  room_.resize(size_);
  sage::FileScan scan = sage::join_scans(std::move(scans_));
  return sage::InputFile{std::move(room_), std::move(scan)};
}

}  // namespace converter::formats
