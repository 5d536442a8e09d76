// The walk, and the reading of input files a few files ahead of the read
// phase on the worker queue: IN_FLIGHT workers each take the next file of
// the walk and read it with the Sage reader, so that as many opens and
// reads are under way at once (on a file server each is a round trip) and
// every core checks, while the read phase takes the files one by one in
// walk order, logs everything itself and adds each accepted file to the
// map. The budgets the reader pays from are the read-ahead's: the bytes
// read ahead (a window), the cores (turns to scan), the process's
// descriptors. A large file is only sized ahead; when the read phase comes
// to it, it is read in parts on every core. The workers log nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "formats/sage/sage.hpp"
#include "platform/compute_budget.hpp"
#include "platform/descriptor_budget.hpp"
#include "platform/file_system.hpp"
#include "platform/memory_budget.hpp"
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
  // The bytes read ahead of the read phase at most, but for the file it
  // waits for: about one of the text arena's blocks.
  static constexpr std::size_t WINDOW = std::size_t{48} << 20;
  // At most this many files wait or are in the workers' hands, besides the
  // file the read phase holds; the workers take the walk's next files 8 at
  // once while they are small: on 100,000 small files, 8 jobs a take
  // against 1 took 0.98x the time fresh and 0.95x as a rerun
  // (bench/run-bench.sh 100:100000:40, 7 pairs). Waking the read phase for
  // 32 files at a time instead of each took 1.11x and 1.03x there, and is
  // not done.
  static constexpr platform::QueueLimits LIMITS = {.items = IN_FLIGHT * 8, .jobs_per_take = 8};

  struct File {
    sage::InputFile input;
  };
  // A file, or what ended the walk before its end (memory for the walk
  // itself that could not be had); nothing follows such an error.
  using Item = std::expected<File, platform::IoError>;

  // Walks `folder` on `file_system` and reads every entry that `is_input`
  // accepts into `arena`, paying for every descriptor from `descriptors`.
  // All of them must outlive the object. `is_input` must not throw.
  ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
            platform::TextArena& arena, std::function<bool(const platform::WalkEntry&)> is_input,
            sage::Options options = {},
            platform::DescriptorBudget& descriptors = platform::DescriptorBudget::process());
  ~ReadAhead();

  // Waits until the next file is taken from the walk (its reading then has
  // begun) and returns its name, the final path component as the log shows
  // it; nullptr when what comes next is no file but the end of the walk or
  // the error that ended it. Valid until next().
  const std::string* next_begun() noexcept;
  // The next item in walk order; nullopt when the walk has ended.
  std::optional<Item> next() noexcept;
  bool threaded() const noexcept { return queue_.threaded(); }

 private:
  // A walk entry to read, or the error that ended the walk, numbered in
  // walk order. The read phase reads only the name; the worker takes the
  // entry, so that its paths are freed on the worker.
  struct Job {
    std::size_t number;
    std::optional<std::string> name;  // none for the walk's error
    std::expected<platform::WalkEntry, platform::IoError> entry;
  };
  using Made = std::expected<sage::FileReader::Read, platform::IoError>;
  struct Source {
    using Job = ReadAhead::Job;
    using Item = Made;
    ReadAhead* self;
    std::optional<Job> take() noexcept { return self->take(); }
    Item make(Job& job) noexcept {
      if (!job.entry) return std::unexpected(job.entry.error());
      return self->reader_.read(*job.entry, job.number);
    }
    bool light(const Item& item) const noexcept { return !item || item->admitted == 0; }
  };
  std::optional<Job> take() noexcept;

  platform::DescriptorBudget& descriptors_;
  std::function<bool(const platform::WalkEntry&)> is_input_;
  platform::MemoryBudget memory_{WINDOW};
  // A file of FileReader::SMALL_FILE or more is scanned in a turn: at most
  // as many at once as there are cores, so that 16 workers do not crowd
  // them. Against no turns, 100 MiB in 400 files took 0.96x the time fresh
  // and 0.85x as a rerun on two cores (bench/run-bench.sh 100, 7 pairs).
  platform::ComputeBudget compute_{platform::cores()};
  sage::FileReader reader_;
  std::size_t taking_ = 0;  // the number of the job being taken
  std::size_t handed_ = 0;  // items handed out
  platform::Walker walker_;
  bool walk_failed_ = false;
  Source source_{this};
  platform::WorkerQueue<Source> queue_;  // last: stopped before the fields above go
};

}  // namespace converter::formats
