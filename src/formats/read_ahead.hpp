// The walk, and the reading and scanning of input files, a few files ahead
// of the read phase on the worker queue: IN_FLIGHT workers each take the
// next file of the walk, open it, read it and scan it (UTF-8, every line,
// the lines grouped within the file), so that as many opens and reads are
// under way at once (on a file server each is a round trip) and every core
// checks, while the read phase takes the files one by one in walk order,
// logs everything itself and adds each accepted file to the map. A large file is only
// opened ahead; when the read phase comes to it, it is read in parts on
// every worker (file_parts.hpp). The workers log nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "formats/sage/file_parts.hpp"
#include "formats/sage/input_file.hpp"
#include "platform/file_system.hpp"
#include "platform/text_arena.hpp"
#include "platform/threading.hpp"
#include "platform/walk.hpp"
#include "platform/worker_queue.hpp"

namespace converter::formats {

class ReadAhead {
 public:
  // Files opened, read and scanned side by side: on a file server each
  // open and each read is a round trip, and this many are under way at
  // once. On 1 GiB in 4,096 files at 2 and 20 ms a round trip, 8 took 1.45x
  // and 1.51x the time of 16, and 32 took 0.85x and 0.82x (3 pairs each);
  // but without delays 32 made a run of 100,000 small files take 1.22x the
  // time (9 pairs): its threads crowd the cores.
  static constexpr std::size_t IN_FLIGHT = 16;
  // Files below this size are not counted before they are read, nor wait
  // for a turn to be scanned: IN_FLIGHT of them weigh at most 1 MiB. On
  // 100,000 small files the run took 0.85x the time fresh, 0.83x as a rerun
  // against asking the queue for every file (9 pairs).
  static constexpr std::size_t SMALL_FILE = std::size_t{64} << 10;
  // At most this many files wait or are in the workers' hands, and this
  // many bytes of them are read or wait to be taken, besides the file the
  // read phase holds: about one of the text arena's blocks. The read phase,
  // much quicker with a file than the workers, is woken for 32 of them at a
  // time; the workers take the walk's next files several at once while
  // they are small. Two files are scanned at once, as two workers did
  // before: without that limit, 100 MiB in 400 files took 1.07x the time
  // of the read-ahead with two workers, fresh, with it 1.01x (5 pairs).
  static constexpr platform::QueueLimits LIMITS = {.items = IN_FLIGHT * 8,
                                                   .weight = std::size_t{48} << 20,
                                                   .wake_consumer_after = 32,
                                                   .jobs_per_take = 8,
                                                   .computing = 2};

  struct File {
    sage::InputFile input;
  };
  // A file, or what ended the walk before its end (memory for the walk
  // itself that could not be had); nothing follows such an error.
  using Item = std::expected<File, platform::IoError>;

  // Walks `folder` on `file_system` and reads every entry that `is_input`
  // accepts into `arena`. All three must outlive the object. `is_input`
  // must not throw.
  ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
            platform::TextArena& arena, std::function<bool(const platform::WalkEntry&)> is_input,
            platform::Threading threading = platform::Threading::Worker,
            sage::PartSizes parts = {});

  // Waits until the next file is taken from the walk (its reading then has
  // begun) and returns its name, the final path component as the log shows
  // it; nullptr when what comes next is no file but the end of the walk or
  // the error that ended it. Valid until next().
  const std::string* next_begun() noexcept;
  // The next item in walk order; nullopt when the walk has ended.
  std::optional<Item> next() noexcept;
  bool threaded() const noexcept { return queue_.threaded(); }

 private:
  // A walk entry to read, or the error that ended the walk. The read phase
  // reads only the name; the worker takes the entry, so that its paths are
  // freed on the worker.
  struct Job {
    std::optional<std::string> name;  // none for the walk's error
    std::expected<platform::WalkEntry, platform::IoError> entry;
  };
  // A file opened and sized that is to be read in parts.
  struct LargeFile {
    std::unique_ptr<platform::ReadableFile> file;
    std::shared_ptr<platform::Tree> tree;
    std::filesystem::path below;
    std::optional<platform::FileIdentity> identity;
  };
  using Made = std::expected<std::variant<sage::InputFile, LargeFile>, platform::IoError>;
  struct Source {
    using Job = ReadAhead::Job;
    using Item = Made;
    ReadAhead* self;
    std::optional<Job> take() noexcept { return self->take(); }
    Item make(Job& job, platform::Making& making) noexcept {
      return self->make(std::move(job.entry), making);
    }
    std::size_t weigh(const Item& item) const noexcept;
  };
  std::optional<Job> take() noexcept;
  Made make(std::expected<platform::WalkEntry, platform::IoError> job,
            platform::Making& making) noexcept;
  // Opens the entry's file; where no descriptor is left, once another
  // worker has closed a file.
  // Throws std::bad_alloc.
  std::expected<std::unique_ptr<platform::ReadableFile>, platform::IoError> open(
      const platform::WalkEntry& entry);
  // A large file read in parts, on the read phase's thread.
  sage::InputFile read_large(LargeFile& large) noexcept;

  platform::TextArena& arena_;
  const sage::PartSizes parts_;
  const platform::Threading threading_;
  std::function<bool(const platform::WalkEntry&)> is_input_;
  platform::Walker walker_;
  bool walk_failed_ = false;
  Source source_{this};
  platform::WorkerQueue<Source> queue_;  // last: stopped before the fields above go
};

}  // namespace converter::formats
