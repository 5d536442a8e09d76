// converter::formats: the error kinds of the format layer, the read phase and
// the statistics report.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"
#include "platform/io_error.hpp"
#include "platform/worker_queue.hpp"

namespace converter::formats {

inline constexpr std::string_view LOG_TARGET = "converter::formats";

// Files whose names begin with this are summary files, never input files.
inline constexpr std::string_view SUMMARY_FILE_PREFIX = "Zusammenfassung";

// How a skipped input file is reported. The reader logs an I/O error with it
// when it meets one, and the read phase logs every error it receives with it
// again, so an unreadable file shows the same warning twice in a row: that
// doubled line is how the log has always read, and operators know it.
inline constexpr std::string_view SKIP_FILE_PREFIX = "    Error while reading file, skipping it: ";

// How the read phase reports a walk that cannot go on (no memory left even
// for the next name): the files after that point are not read.
inline constexpr std::string_view WALK_ENDED_PREFIX =
    "    Error while searching for input files, no further files are read: ";

// The display text of every IoError.
inline constexpr std::string_view IO_ERROR_DISPLAY = "IoError occurred";

enum class ConverterErrorKind {
  InvalidHeader,
  InvalidLine,
  EmptyFile,
  IoError,
  SectionNotFound,
  BeraternummerNotFound,
  MandantennummerNotFound,
  BewegungsdatenNotFound,
};

// The error of the format layer. Carries a text for InvalidHeader,
// InvalidLine and SectionNotFound, an I/O error for IoError. It owns them,
// except an InvalidLine made by invalid_line_in(), which borrows its line.
class ConverterError {
 public:
  static ConverterError invalid_header(std::string text);
  static ConverterError invalid_line(std::string line);
  // Borrows `line`, which must outlive the error: a line can be as long as
  // the file it was read from, and is quoted from where it stands.
  static ConverterError invalid_line_in(std::string_view line) noexcept;
  static ConverterError empty_file();
  static ConverterError io_error(platform::IoError error);
  static ConverterError section_not_found(std::string section);
  static ConverterError beraternummer_not_found();
  static ConverterError mandantennummer_not_found();
  static ConverterError bewegungsdaten_not_found();

  ConverterErrorKind kind() const noexcept { return kind_; }
  // The carried text; empty for kinds that carry none.
  std::string_view text() const noexcept { return borrowed_ ? *borrowed_ : owned_; }
  // The same error owning what it carries. Throws std::bad_alloc.
  ConverterError owned() const;
  // The display text, for people.
  std::string display() const;
  // The kind's name, with the carried value's debug form in parentheses.
  std::string debug() const;
  // The carried I/O error of IoError; nullptr for every other kind.
  const platform::IoError* cause() const noexcept { return io_ ? &*io_ : nullptr; }

 private:
  ConverterError(ConverterErrorKind kind, std::string text, std::optional<platform::IoError> io)
      : kind_(kind), owned_(std::move(text)), io_(std::move(io)) {}

  ConverterErrorKind kind_;
  std::string owned_;
  std::optional<std::string_view> borrowed_;
  std::optional<platform::IoError> io_;
};

namespace sage {
class GroupMap;
}

// The endings that make a file an input candidate, tried in order.
std::array<std::string_view, 1> input_file_extensions();

// The read phase: walks `folder` on `file_system` (the program passes the
// working directory, "."), hands every input file to the Sage reader,
// reports and skips the files it rejects, logs the file count and the
// statistics. Per-file errors never end it; it returns success.
// `threading` tells whether the files may be read ahead on a thread of
// their own; the outcome and the log are the same either way.
std::expected<void, ConverterError> read_files(
    platform::FileSystem& file_system, const std::filesystem::path& folder, sage::GroupMap& map,
    platform::Threading threading = platform::Threading::Worker);

// Logs the read phase's warning for a file that the reader rejected, at warn
// level, without copying the carried text first.
void log_read_phase_warning(const ConverterError& error) noexcept;

// Logs the totals of entries and groups and each group's entry count, in the
// map's iteration order.
void log_statistics(const sage::GroupMap& map);

}  // namespace converter::formats
