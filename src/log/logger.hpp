// The logger behind the facade: every record goes to standard output and,
// through an 8192-byte buffer, to a log file that is opened (created or cut
// to zero length) by the first record. Failed outputs are reported on
// standard error and never reach the caller. With its output thread started,
// the caller only queues the record and the thread writes it, so that the
// console's write calls run beside the caller's work: a run took 0.82x the
// time with the queue than with every record written by the caller (100 MiB
// in 400 files), 0.90x (100,000 files), 0.94x (400 files of one to six
// months); 0.99x for 1 GiB in 4,096 files and 1.16x for one file of 1 GiB,
// which log a few hundred lines (the bench's default cases, 5 pairs each).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/file_system.hpp"
#include "platform/io_error.hpp"

namespace converter::log {

using Clock = std::function<platform::LocalTime()>;

// The time of one record, read from the clock at the first formatting and
// reused by every later one, so that all copies of a record agree.
class Timestamp {
 public:
  explicit Timestamp(const Clock& clock) : clock_(clock) {}
  const platform::LocalTime& get() {
    if (!time_) time_ = clock_();
    return *time_;
  }

 private:
  const Clock& clock_;
  std::optional<platform::LocalTime> time_;
};

// Writes one log line, without terminator, to the end of `out`.
using LineFormat = void (*)(std::string& out, Timestamp& timestamp, const Record& record);

struct LoggerConfig {
  // The level filter: records less severe are never formatted. The
  // set-up makes it the facade's maximum level, which drops them before they
  // reach the logger.
  Level level = Level::Info;
  std::filesystem::path file_path;
  platform::FileSystem* file_system = &platform::os_file_system();
  LineFormat format = nullptr;
  Clock clock = platform::local_now;
  // Writes whole records, or tells how many bytes it took before it failed.
  std::function<std::expected<void, platform::StoppedWrite>(std::string_view)> console =
      [](std::string_view bytes) { return platform::write_stdout(bytes); };
  std::function<void(std::string_view)> diagnostics = [](std::string_view bytes) {
    platform::write_stderr(bytes);
  };
};

inline constexpr std::size_t LOG_FILE_BUFFER_SIZE = 8192;

class FileLogger final : public Logger {
 public:
  // The most bytes of records that wait for the output thread.
  static constexpr std::size_t QUEUE_BYTES = std::size_t{4} << 20;

  explicit FileLogger(LoggerConfig config);
  ~FileLogger() override;

  // Writes the record to standard output with one write, then, when that
  // succeeded, into the log file's buffer. Once the output thread runs, the
  // record waits in a queue for it and the caller goes on at once; the
  // thread writes all the records that wait with one console write.
  void log(const Record& record) override;
  // Every record logged before the call out of the queue, then the file
  // buffer into the file, once it is open. Standard output has no buffer of
  // ours. Failures are ignored.
  void flush() override;
  void report_lost_record() noexcept override;
  // Starts the output thread: it writes the queued records in their order
  // and flushes the file buffer every `period`, until shut_down(). The error
  // when it cannot be started.
  std::expected<void, platform::IoError> start_output(std::chrono::milliseconds period);
  // Ends the output thread once the queue is empty, flushes, then closes the
  // file; later records reach standard output only.
  void shut_down();

 private:
  void run_output(std::chrono::milliseconds period);
  void stop_output();
  // Writes records to the console, as many as it takes in one call, and
  // each record the console took whole into the log file; a record it did
  // not take whole is lost, with two diagnostics, and the console is tried
  // again with the records after it. `ends`: where each record ends in `bytes`.
  void emit(std::string_view bytes, std::span<const std::size_t> ends);
  void write_to_file(std::string_view bytes);  // file_mutex_ held
  void report_lost(const platform::IoError& error);
  std::expected<void, platform::IoError> flush_buffer();  // file_mutex_ held
  void flush_file();  // the file buffer into the file; failures ignored

  LoggerConfig config_;
  std::mutex console_mutex_;
  std::mutex file_mutex_;
  enum class FileState { Unopened, Open, ShutDown } state_ = FileState::Unopened;
  bool open_failed_ = false;  // an open of the log file failed already
  std::unique_ptr<platform::OutputFile> file_;
  std::string buffer_;
  std::vector<std::size_t> record_ends_;  // where each buffered record ends in buffer_
  std::atomic<bool> file_open_{false};    // state_ has been Open

  // The records waiting for the output thread, in order: their bytes one
  // after another and where each one ends. The queue and the output thread's
  // taken records trade places, each keeping the memory reserved at the
  // start, so that queueing never allocates. A full queue holds the caller
  // until there is room; a record larger than the whole queue is written by
  // the caller once the queue is empty.
  struct Queue {
    std::string bytes;
    std::vector<std::size_t> ends;
  };
  std::mutex queue_mutex_;
  std::condition_variable queue_wake_;  // the output thread: work or stop
  std::condition_variable queue_done_;  // callers: room in the queue, or drained
  Queue queue_;                         // guarded by queue_mutex_
  Queue taken_;                         // the output thread's
  std::size_t in_flight_ = 0;           // taken, not yet written; guarded by queue_mutex_
  std::size_t draining_ = 0;            // callers waiting for an empty queue; guarded
  bool output_running_ = false;         // guarded by queue_mutex_
  bool output_stop_ = false;            // guarded by queue_mutex_
  std::thread output_;
};

}  // namespace converter::log
