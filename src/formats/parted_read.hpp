// One large input file read and scanned in parts by every worker that comes
// to help: the parts are read into their places in the file's room side by
// side, then the text is cut at line feeds and the parts are scanned side by
// side, and their scans are joined into what one scan of the whole text
// finds. The file stays one unit: one room, one outcome.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "formats/sage/input_file.hpp"
#include "platform/file_system.hpp"
#include "platform/io_error.hpp"
#include "platform/text_arena.hpp"

namespace converter::formats {

class PartedRead {
 public:
  // `file` is read into `room` of `arena`, whose capacity exceeds the
  // file's size, in `parts` parts (at least 1). Throws std::bad_alloc.
  PartedRead(std::unique_ptr<platform::ReadableFile> file, platform::TextArena& arena,
             platform::TextArena::Room room, std::size_t parts);

  // Takes the tasks that no thread has taken yet, one after another, until
  // none is left; on any thread, any number of them at once.
  void help() noexcept;

  // Waits until every task is done (helping with those left) and gives the
  // file's text and scan, or its read error (the first part's in file
  // order); nullopt when the file changed size while it was read, so that
  // the parts do not make one text: the caller reads it again as a whole.
  // Called once.
  std::optional<sage::InputFile> finish() noexcept;

 private:
  void read_part(std::size_t part) noexcept;
  void scan_part(std::size_t part) noexcept;
  // Once the last part is read: whether the file grew, and the cuts.
  void all_read() noexcept;

  const std::unique_ptr<platform::ReadableFile> file_;
  platform::TextArena& arena_;
  platform::TextArena::Room room_;
  const std::size_t size_;
  const std::size_t parts_;
  // The tasks: reading part 0 .. parts_-1, then scanning part 0 .. parts_-1.
  std::atomic<std::size_t> next_task_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::size_t read_ = 0;       // parts read
  bool changed_size_ = false;  // a part ended early, or the file grew
  bool cut_ = false;           // every part read and the text cut: the scans may begin
  std::size_t done_ = 0;       // tasks done
  // By part; each written by the task of its part before it is done.
  std::vector<std::optional<platform::IoError>> errors_;
  std::vector<sage::FileScan> scans_;
  // Written by all_read() before cut_ is set.
  std::vector<std::size_t> cuts_;
  bool scans_wanted_ = false;  // every part read in full, and the file kept its size
};

}  // namespace converter::formats
