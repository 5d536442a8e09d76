// The Sage reader: one input file into the GroupMap, all of it or nothing.
#pragma once

#include <expected>
#include <filesystem>

#include "formats/formats.hpp"
#include "formats/sage/group_map.hpp"
#include "platform/file_system.hpp"

namespace converter::formats::sage {

// Reads one input file from `file_system`: the whole file as UTF-8, every
// line tested, and only then every line added to its group. On error the map
// is unchanged; the error is IoError (unreadable, not UTF-8, out of memory),
// logged here as well, or InvalidLine (the first line that failed).
std::expected<void, ConverterError> read_sage_file(platform::FileSystem& file_system,
                                                   const std::filesystem::path& path,
                                                   GroupMap& map);

// read_sage_file after the read, for a file read elsewhere: `text` is what
// reading it gave, a room of the map's arena or the error. The room is
// committed when the file is taken; an InvalidLine error borrows its line
// from the room, so the caller keeps the room until it is done with the
// error.
std::expected<void, ConverterError> read_sage_text(
    std::expected<platform::TextArena::Room, platform::IoError>& text, GroupMap& map) noexcept;

}  // namespace converter::formats::sage
