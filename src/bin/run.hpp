// The entry point's pieces: the run sequence, the logger set-up, the log line
// format and the error report.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "formats/formats.hpp"
#include "log/logger.hpp"
#include "version.hpp"

namespace converter::bin {

inline constexpr std::string_view LOG_TARGET = "kavo_converter_sage";

// "%Y-%m-%d %H:%M:%S", one space, the message; no terminator.
void format_log_line(std::string& out, log::Timestamp& timestamp, const log::Record& record);

// Owns the logger's outputs for the entry point. flush() writes out all
// buffered output; the destructor shuts the logger down (flushing once more).
class LoggerHandle {
 public:
  explicit LoggerHandle(std::shared_ptr<log::FileLogger> logger) : logger_(std::move(logger)) {}
  LoggerHandle(LoggerHandle&&) noexcept = default;
  LoggerHandle& operator=(LoggerHandle&&) noexcept = default;
  ~LoggerHandle();
  void flush();

 private:
  std::shared_ptr<log::FileLogger> logger_;
};

enum class SetupFailureKind { Io, NotADirectory };

struct SetupFailure {
  SetupFailureKind kind;
  std::optional<platform::IoError> cause;
  std::string display() const;
};

// Installs the process-wide logger (log.txt in the working directory, a copy
// of every record on standard output, a flusher thread once a second, ended
// with the handle) and sets the maximum level to info. The log file is not
// opened here.
std::expected<LoggerHandle, SetupFailure> setup_logger();

// The error a run ends with: a display text and its chain of causes, the
// nearest first.
struct RunError {
  std::string display;
  std::vector<std::string> causes;

  static RunError from(const formats::ConverterError& error);
  static RunError from(const SetupFailure& failure);
};

// "Error: ..." with the causes, as written to standard error.
std::string format_error_report(const RunError& error);

// The whole run; returns the exit status.
int run();

}  // namespace converter::bin
