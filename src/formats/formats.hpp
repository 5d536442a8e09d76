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
#include "formats/prefixes.hpp"
#include "formats/sage/sage.hpp"
#include "platform/file_system.hpp"
#include "platform/io_error.hpp"

namespace converter::formats {

inline constexpr std::string_view LOG_TARGET = "converter::formats";

// The endings that make a file an input candidate, tried in order.
std::array<std::string_view, 1> input_file_extensions();

// The read phase: walks `folder` on `file_system` (the program passes the
// working directory, "."), hands every input file to the Sage reader,
// reports and skips the files it rejects, logs the file count and the
// statistics. Nothing ends it: every failure concerns one file or folder and
// is reported and skipped. Returns which files it handed to
// the reader, accepted or not.
platform::FileIdentities read_files(platform::FileSystem& file_system,
                                    const std::filesystem::path& folder, sage::GroupMap& map,
                                    sage::Options options = {});

// Logs the read phase's warning for a file that the reader rejected, at warn
// level, without copying the carried text first.
void log_read_phase_warning(const ConverterError& error) noexcept;

// Logs the totals of entries and groups and each group's entry count, in the
// map's iteration order.
void log_statistics(const sage::GroupMap& map);

}  // namespace converter::formats
