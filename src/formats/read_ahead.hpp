// The walk and the reading of input files, a few files ahead of the read
// phase on a thread of its own, so that the system's work of reading (and of
// finding fresh memory) overlaps the checking and grouping of the files
// before. The read phase still takes the files one by one in walk order and
// logs everything itself; this thread logs nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/file_system.hpp"
#include "platform/memory.hpp"
#include "platform/walk.hpp"
#include "platform/worker_queue.hpp"

namespace converter::formats {

class ReadAhead {
 public:
  // At most this many files, and this many bytes of them, wait read ahead,
  // besides the file being read.
  static constexpr platform::QueueLimits LIMITS = {64, std::size_t{64} << 20};

  struct File {
    std::string name;            // the final path component, as the log shows it
    std::filesystem::path path;  // as the walk yielded it
    std::expected<platform::TextArena::Room, platform::IoError> text;
  };
  // A file, or what ended the walk before its end (memory for the walk
  // itself that could not be had); nothing follows such an error.
  using Item = std::expected<File, platform::IoError>;

  // Walks `folder` on `file_system` and reads every entry that `is_input`
  // accepts into a room of `arena`. All three must outlive the object.
  // `is_input` must not throw.
  ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
            platform::TextArena& arena, std::function<bool(const platform::WalkEntry&)> is_input,
            platform::Threading threading = platform::Threading::Worker);

  // The next item in walk order; nullopt when the walk has ended.
  std::optional<Item> next() noexcept { return queue_.next(); }
  bool threaded() const noexcept { return queue_.threaded(); }

 private:
  std::optional<Item> produce() noexcept;

  struct Produce {
    ReadAhead* self;
    std::optional<Item> operator()() noexcept { return self->produce(); }
  };
  struct Weigh {
    std::size_t operator()(const Item& item) const noexcept {
      return item && item->text ? item->text->size() : 0;
    }
  };

  platform::FileSystem& file_system_;
  platform::TextArena& arena_;
  std::function<bool(const platform::WalkEntry&)> is_input_;
  platform::Walker walker_;
  bool walk_failed_ = false;
  platform::WorkerQueue<Item, Produce, Weigh> queue_;  // last: stopped before the fields above go
};

}  // namespace converter::formats
