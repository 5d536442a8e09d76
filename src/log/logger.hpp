// The logger behind the facade: every record goes to standard output and,
// through an 8192-byte buffer, to a log file that is opened (created or cut
// to zero length) by the first record. Failed outputs are reported on
// standard error and never reach the caller.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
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
  std::filesystem::path file_path;
  LineFormat format = nullptr;
  Clock clock = platform::local_now;
  std::function<std::expected<void, platform::IoError>(std::string_view)> console =
      [](std::string_view bytes) { return platform::write_stdout(bytes); };
  std::function<void(std::string_view)> diagnostics = [](std::string_view bytes) {
    platform::write_stderr(bytes);
  };
};

inline constexpr std::size_t LOG_FILE_BUFFER_SIZE = 8192;

class FileLogger final : public Logger {
 public:
  explicit FileLogger(LoggerConfig config);

  // Only records of info level and more severe pass.
  void log(const Record& record) override;
  // The file buffer into the file (once open), then standard output.
  // Failures are ignored.
  void flush() override;
  // Flushes, then closes the file; later records are dropped.
  void shut_down();

 private:
  void write_to_file(std::string_view bytes);             // file_mutex_ held
  std::expected<void, platform::IoError> flush_buffer();  // file_mutex_ held

  LoggerConfig config_;
  std::mutex console_mutex_;
  std::mutex file_mutex_;
  enum class FileState { Unopened, Open, ShutDown } state_ = FileState::Unopened;
  std::optional<platform::OutputFile> file_;
  std::string buffer_;
};

}  // namespace converter::log
