// converter::formats: the read phase and the statistics report; the error
// of the format layer is in error.hpp.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats/error.hpp"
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

namespace sage {
class GroupMap;
}

// The endings that make a file an input candidate, tried in order.
std::array<std::string_view, 1> input_file_extensions();

// The read phase: walks `folder` on `file_system` (the program passes the
// working directory, "."), hands every input file to the Sage reader,
// reports and skips the files it rejects, logs the file count and the
// statistics. Nothing ends it: every failure concerns one file or folder and
// is reported and skipped. `threading` tells whether the files may be read
// ahead on a thread of their own; the outcome and the log are the same
// either way.
void read_files(platform::FileSystem& file_system, const std::filesystem::path& folder,
                sage::GroupMap& map, platform::Threading threading = platform::Threading::Worker);

// Logs the read phase's warning for a file that the reader rejected, at warn
// level, without copying the carried text first.
void log_read_phase_warning(const ConverterError& error) noexcept;

// Logs the totals of entries and groups and each group's entry count, in the
// map's iteration order.
void log_statistics(const sage::GroupMap& map);

}  // namespace converter::formats
