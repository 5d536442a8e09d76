#include "formats/sage/reader.hpp"

#include <new>

#include "formats/sage/entry_lines.hpp"
#include "formats/sage/sage.hpp"
#include "log/log.hpp"

namespace converter::formats::sage {

std::expected<void, ConverterError> read_sage_file(platform::FileSystem& file_system,
                                                   const std::filesystem::path& path,
                                                   GroupMap& map) {
  auto text = file_system.read_whole_file(path, map.arena());
  auto read = read_sage_text(text, map);
  if (read) return read;
  // The line of an InvalidLine error lies in the room that goes now.
  return std::unexpected(read.error().owned());
}

namespace {

// Logs the I/O error the way the reader reports it, and returns it.
std::unexpected<ConverterError> report(platform::IoError error) noexcept {
  log::warn(LOG_TARGET, "{}{}", SKIP_FILE_PREFIX, error.display());
  return std::unexpected(ConverterError::io_error(std::move(error)));
}

std::expected<void, ConverterError> read_text(
    std::expected<platform::TextArena::Room, platform::IoError>& room, GroupMap& map) {
  if (!room) return report(std::move(room.error()));
  auto batch = map.begin_text(room->text());
  if (!batch) return report(std::move(batch.error()));
  // One pass: each line is checked and grouped while its block is in the
  // cache; a fault found later takes the batch back.
  const TextCheck check = scan_text(room->text(), [&batch](std::string_view line) {
    try {
      batch->add(line);
      return true;
    } catch (const std::bad_alloc&) {
      return false;  // out of memory
    }
  });
  switch (check.outcome) {
    case TextCheck::Outcome::NotUtf8:
      return report(platform::IoError::custom(platform::IoErrorKind::InvalidData,
                                              "stream did not contain valid UTF-8"));
    case TextCheck::Outcome::InvalidLine:
      return std::unexpected(ConverterError::invalid_line_in(check.line));
    case TextCheck::Outcome::Stopped: return report(platform::IoError::out_of_memory());
    case TextCheck::Outcome::Valid: break;
  }
  try {
    batch->finish();
  } catch (const std::bad_alloc&) {
    return report(platform::IoError::out_of_memory());
  }
  batch->commit();
  room->commit();
  log::info(LOG_TARGET, "    Found {} entries", batch->added());
  return {};
}

}  // namespace

std::expected<void, ConverterError> read_sage_text(
    std::expected<platform::TextArena::Room, platform::IoError>& room, GroupMap& map) noexcept {
  try {
    return read_text(room, map);
  } catch (const std::bad_alloc&) {
    // Before the batch was committed: it took back whatever it had added.
    return report(platform::IoError::out_of_memory());
  }
}

}  // namespace converter::formats::sage
