/*
 * Carries the program from start to exit status. run() prepares the process and calls
 * run_sequence(), which sets up the logger, reads the input files into a map, writes the summary
 * files and keeps a failure of set-up or writing as a RunError. That error is printed only after
 * the logger has shut down. A std::bad_alloc that nothing below turned into an error is caught in
 * run() and also ends with status 1.
 */
#include "bin/run.hpp"

#include <chrono>
#include <new>

#include "formats/sage/sage.hpp"
#include "log/log.hpp"
#include "platform/console.hpp"
#include "platform/directory.hpp"
#include "platform/pages.hpp"
#include "platform/threading.hpp"

namespace converter::bin {
namespace {

// Digits are collected from the last to the first and then copied out backwards. With width 2, 7
// gives "07" and 123 stays "123", as the width is only a minimum; a negative value is written as
// zero.
void append_padded(std::string& out, int value, int width) {
  char digits[16];
  int n = 0;
  unsigned v = value < 0 ? 0u : unsigned(value);
  // Runs at least once, so that 0 still yields a digit.
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

// Indents every line after the first of `text` by `indent`.
std::string indent_continuations(std::string_view text, std::string_view indent) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

void format_log_line(std::string& out, log::Timestamp& timestamp, const log::Record& record) {
  const platform::LocalTime& t = timestamp.get();
  // Room for 19 characters of date and time, as in "2024-01-05 07:08:09", and the space after
  // them.
  out.reserve(out.size() + 20 + record.message.size());
  append_padded(out, t.year, 4);
  out += '-';
  append_padded(out, t.month, 2);
  out += '-';
  append_padded(out, t.day, 2);
  out += ' ';
  append_padded(out, t.hour, 2);
  out += ':';
  append_padded(out, t.minute, 2);
  out += ':';
  append_padded(out, t.second, 2);
  out += ' ';
  out.append(record.message);
}

LoggerHandle::~LoggerHandle() {
  // A moved-from handle holds a null pointer, so returning the handle out of setup_logger() does
  // not shut the logger down early.
  if (logger_) logger_->shut_down();
}

void LoggerHandle::flush() {
  if (logger_) logger_->flush();
}

std::string SetupFailure::display() const {
  if (kind == SetupFailureKind::NotADirectory) {
    return "Log file cannot be written because the specified path is not a directory";
  }
  return "Log cannot be written, e.g. because the configured output directory is not accessible";
}

std::expected<LoggerHandle, SetupFailure> setup_logger() {
  const std::filesystem::path folder = ".";
  auto checked = platform::ensure_directory(folder);
  if (!checked) return std::unexpected(SetupFailure{SetupFailureKind::Io, checked.error()});
  if (*checked == platform::DirectoryCheck::NotADirectory) {
    return std::unexpected(SetupFailure{SetupFailureKind::NotADirectory, std::nullopt});
  }

  log::LoggerConfig config;
  config.file_path = folder / "log.txt";
  config.format = format_log_line;
  // Read before the config is moved into the logger.
  const log::Level level = config.level;
  auto logger = std::make_shared<log::FileLogger>(std::move(config));
  if (auto started = logger->start_output(std::chrono::seconds(1)); !started) {
    return std::unexpected(SetupFailure{SetupFailureKind::Io, std::move(started.error())});
  }

  // Reached only once the output has started, so a failed start leaves the process-wide logger and
  // level untouched.
  log::set_max_level(level);
  log::set_logger(logger);
  return LoggerHandle(logger);
}

RunError RunError::from(const formats::ConverterError& error) {
  RunError run_error{error.display(), {}};
  if (const platform::IoError* cause = error.cause()) run_error.causes.push_back(cause->display());
  return run_error;
}

RunError RunError::from(const SetupFailure& failure) {
  RunError run_error{failure.display(), {}};
  if (failure.cause) run_error.causes.push_back(failure.cause->display());
  return run_error;
}

std::string format_error_report(const RunError& error) {
  std::string report = "Error: " + error.display;
  if (!error.causes.empty()) {
    report += "\n\nCaused by:";
    if (error.causes.size() == 1) {
      report += "\n    " + indent_continuations(error.causes.front(), "    ");
    } else {
      for (std::size_t i = 0; i < error.causes.size(); ++i) {
        std::string index = std::to_string(i);
        report += '\n';
        // Right-aligns the index in five columns: 0 gets four spaces, 12 gets three. With ": "
        // that makes seven columns, which is the indent of a cause's further lines. The size test
        // keeps the unsigned subtraction from wrapping for longer indices.
        report.append(index.size() < 5 ? 5 - index.size() : 0, ' ');
        report += index + ": " + indent_continuations(error.causes[i], "       ");
      }
    }
  }
  report += '\n';
  return report;
}

namespace {

int run_sequence() {
  // Declared outside the block so that it outlives the handle and can be reported after the log is
  // closed.
  std::optional<RunError> failure;
  {
    auto handle = setup_logger();
    if (!handle) {
      failure = RunError::from(handle.error());
    } else {
      log::info(LOG_TARGET, "Starting kavo Sage converter (version {})", VERSION);
      {
        platform::FileSystem& file_system = platform::os_file_system();
        const std::filesystem::path working_directory = ".";
        formats::sage::GroupMap map;
        const platform::FileIdentities inputs =
            formats::read_files(file_system, working_directory, map);
        const auto outcome =
            formats::sage::write_summary_files(map, file_system, working_directory, inputs);
        if (outcome) {
          handle->flush();
        } else {
          failure = RunError::from(outcome.error());
        }
      }  // the map is released before the logger
    }
  }  // releasing the handle shuts the logger down
  if (!failure) return 0;
  platform::write_stderr(format_error_report(*failure));
  return 1;
}

}  // namespace

int run() {
  platform::guard_standard_streams();
  platform::prepare_memory();
  platform::prepare_threads();
  try {
    // If this throws, unwinding destroys the handle, where one was set up, before the handler
    // below writes its report.
    return run_sequence();
  } catch (const std::bad_alloc&) {
    // Memory ran out where no phase could take it as its own error (the
    // logger's set-up, the error report): the run ends as a failed write
    // would, with a report that needs no memory.
    for (const std::string_view part :
         {std::string_view("Error: "), formats::IO_ERROR_DISPLAY,
          std::string_view("\n\nCaused by:\n    "),
          std::string_view(platform::IoError::out_of_memory().display()), std::string_view("\n")}) {
      platform::write_stderr(part);
    }
    return 1;
  }
}

}  // namespace converter::bin
