// The texts of the format layer that more than one room of it uses: the
// summary files' name prefix and how a skipped file or an ended walk is
// reported.
#pragma once

#include <string_view>

namespace converter::formats {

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

}  // namespace converter::formats
