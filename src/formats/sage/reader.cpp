#include "formats/sage/reader.hpp"

#include <new>

#include "formats/sage/entry_lines.hpp"
#include "formats/sage/sage.hpp"
#include "log/log.hpp"

namespace converter::formats::sage {

std::expected<void, ConverterError> read_sage_file(platform::FileSystem& file_system,
                                                   const std::filesystem::path& path,
                                                   GroupMap& map) {
  return read_sage_text(file_system.read_whole_file(path, map.arena()), map);
}

std::expected<void, ConverterError> read_sage_text(
    std::expected<platform::TextArena::Room, platform::IoError> room, GroupMap& map) {
  auto report = [](platform::IoError error) {
    log::warn(LOG_TARGET, "{}{}", SKIP_FILE_PREFIX, error.display());
    return std::unexpected(ConverterError::io_error(std::move(error)));
  };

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
      return std::unexpected(ConverterError::invalid_line(std::string(check.line)));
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

}  // namespace converter::formats::sage
