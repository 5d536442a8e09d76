// The walk and the reading of input files, a few files ahead of the read
// phase on a thread of its own, so that the system's work of reading (and of
// finding fresh memory) overlaps the checking and grouping of the files
// before. The read phase still takes the files one by one in walk order and
// logs everything itself; this thread logs nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_system.hpp"
#include "platform/memory.hpp"
#include "platform/walk.hpp"

namespace converter::formats {

class ReadAhead {
 public:
  // At most this many files, and this many bytes of them, wait read ahead,
  // besides the file being read. Each side sleeps until half of that has
  // changed hands, so that small files do not cost a wake-up each.
  static constexpr std::size_t MAX_FILES = 64;
  static constexpr std::size_t MAX_BYTES = std::size_t{64} << 20;

  struct File {
    std::string name;            // the final path component, as the log shows it
    std::filesystem::path path;  // as the walk yielded it
    std::expected<platform::TextArena::Room, platform::IoError> text;
  };

  // Walks `folder` on `file_system` and reads every entry that `is_input`
  // accepts into a room of `arena`. All three must outlive the object. When
  // no thread can be started, the walk and the reads happen in next().
  ReadAhead(platform::FileSystem& file_system, const std::filesystem::path& folder,
            platform::TextArena& arena, std::function<bool(const platform::WalkEntry&)> is_input);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the thread; files read ahead and not taken are given back.
  ~ReadAhead();

  // The next input file in walk order; nullopt when the walk has ended.
  // Rethrows what ended the thread (an allocation that failed).
  std::optional<File> next();

 private:
  void run() noexcept;
  std::optional<File> next_of_walk();  // walks to the next input file and reads it

  platform::FileSystem& file_system_;
  platform::TextArena& arena_;
  std::function<bool(const platform::WalkEntry&)> is_input_;
  platform::Walker walker_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<File> ready_;  // guarded by mutex_, as are the fields below
  std::size_t ready_bytes_ = 0;
  bool done_ = false;
  bool reader_waits_ = false;
  bool taker_waits_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace converter::formats
