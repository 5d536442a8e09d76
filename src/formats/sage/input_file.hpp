// An input file read and scanned on any thread, then added to the GroupMap
// by the read phase, all of it or nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "formats/error.hpp"
#include "formats/sage/file_scan.hpp"
#include "formats/sage/group_map.hpp"
#include "platform/file_system.hpp"
#include "platform/io_error.hpp"
#include "platform/text_arena.hpp"

namespace converter::formats::sage {

// An input file read into a room of the map's arena and scanned, or the
// error of reading it. The scan's views point into the room.
struct InputFile {
  std::expected<platform::TextArena::Reservation, platform::IoError> text;
  FileScan scan;
  // Which file was read, once it was opened.
  std::optional<platform::FileIdentity> identity = std::nullopt;

  // A file that could not be read: `error` is its outcome.
  static InputFile failed(platform::IoError error) noexcept {
    return InputFile{std::unexpected(std::move(error)), {}};
  }
};

// A file opened already, read into a room of `arena`, not yet scanned; then
// scanned. Memory that cannot be had is the file's read error.
InputFile read_input(platform::ReadableFile& file, platform::TextArena& arena) noexcept;
void scan_input(InputFile& file, platform::TextArena& arena) noexcept;

// Adds a file read and scanned to `map`, or tells why not: on error the map
// is unchanged; the error is IoError (unreadable, not UTF-8, out of memory),
// logged here as well, or InvalidLine (the first line that failed), which
// borrows its line from the file's room, so the caller keeps the room until
// it is done with the error. An accepted file's room is committed, and its
// entry count logged.
std::expected<void, ConverterError> add_scanned(InputFile& file, GroupMap& map) noexcept;

}  // namespace converter::formats::sage
