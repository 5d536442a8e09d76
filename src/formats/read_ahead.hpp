// The walk, and the reading and scanning of input files, a few files ahead
// of the read phase on threads of their own: two workers each take the next
// file of the walk, read it and scan it (UTF-8, every line, the lines
// grouped within the file), so that both cores read and check while the
// read phase takes the files one by one in walk order, logs everything
// itself and adds each accepted file to the map. These threads log nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "formats/part_sizes.hpp"
#include "formats/parted_read.hpp"
#include "formats/sage/input_file.hpp"
#include "platform/file_system.hpp"
#include "platform/text_arena.hpp"
#include "platform/walk.hpp"
#include "platform/worker_queue.hpp"

namespace converter::formats {

class ReadAhead {
 public:
  // At most this many files wait or are being read and scanned, and this
  // many bytes of them wait, besides the file the read phase holds: with
  // the files in the workers' hands, about one of the text arena's blocks.
  static constexpr platform::QueueLimits LIMITS = {
      .items = 64, .weight = std::size_t{48} << 20, .batch = 0, .take = 8};
  // Files read and scanned side by side (where the machine has the cores).
  static constexpr unsigned WORKERS = 2;

  struct File {
    sage::InputFile input;
  };
  // A file, or what ended the walk before its end (memory for the walk
  // itself that could not be had); nothing follows such an error.
  using Item = std::expected<File, platform::IoError>;

  // Walks `folder` on `file_system` and reads every entry that `is_input`
  // accepts into a room of `arena`. All three must outlive the object.
  // `is_input` must not throw.
  ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
            platform::TextArena& arena, std::function<bool(const platform::WalkEntry&)> is_input,
            platform::Threading threading = platform::Threading::Worker, PartSizes parts = {});

  // Waits until the reading of the next file has begun (or until it is
  // read) and returns its name, the final path component as the log shows
  // it; nullptr when what comes next is no file but the end of the walk or
  // the error that ended it. Valid until next().
  const std::string* next_begun() noexcept;
  // The next item in walk order; nullopt when the walk has ended.
  std::optional<Item> next() noexcept;
  bool threaded() const noexcept { return queue_.threaded(); }

 private:
  // The walk is taken in order; reading and scanning a file is the work,
  // and so is helping with a large file that another worker took (a job of
  // its own, whose item is none). Once the walk has ended, a worker lingers
  // (a job whose item is none) while a file taken before is not yet sized,
  // as that file may still ask for help.
  struct Job {
    std::expected<platform::WalkEntry, platform::IoError> entry;
    std::shared_ptr<PartedRead> help;
    bool linger = false;
  };
  using Made = std::expected<std::optional<File>, platform::IoError>;
  struct Source {
    using Job = ReadAhead::Job;
    using Item = Made;
    ReadAhead* self;
    std::optional<Job> take() noexcept { return self->take(); }
    Item make(Job&& job) noexcept { return self->make(std::move(job)); }
    std::size_t weigh(const Item& item) const noexcept {
      return item && *item && (*item)->input.text ? (*item)->input.text->size() : 0;
    }
  };
  std::optional<Job> take() noexcept;
  Made make(Job&& job) noexcept;
  // The file's text and scan, read in parts when it is large and other
  // workers may help.
  sage::InputFile read_and_scan(const platform::WalkEntry& entry) noexcept;
  // Says that one file taken has been sized: the walk's end may be told.
  void sized() noexcept;
  static std::size_t workers() noexcept;

  platform::TextArena& arena_;
  const PartSizes parts_;
  const std::size_t helpers_;  // the workers besides the one that took a file
  // Help for a large file: the workers that may still take it, and the
  // files taken whose size is not yet known (until then the walk's end is
  // not told, as one of them may still ask for help).
  std::mutex help_mutex_;
  std::condition_variable help_changed_;
  std::shared_ptr<PartedRead> help_;
  std::size_t help_wanted_ = 0;
  std::size_t sizing_ = 0;
  bool walk_ended_ = false;
  // The names of the files taken, by job number: written when a file is
  // taken, read by the read phase once its reading has begun. A place is
  // used again only after the queue has handed out the file that had it.
  std::vector<std::optional<std::string>> names_ =
      std::vector<std::optional<std::string>>(LIMITS.items);
  std::vector<char> helping_ = std::vector<char>(LIMITS.items);  // by job number: a help job
  std::size_t names_taken_ = 0;                                  // the takers'
  std::size_t names_read_ = 0;                                   // the read phase's
  std::function<bool(const platform::WalkEntry&)> is_input_;
  platform::Walker walker_;
  bool walk_failed_ = false;
  Source source_{this};
  platform::WorkerQueue<Source> queue_;  // last: stopped before the fields above go
};

}  // namespace converter::formats
