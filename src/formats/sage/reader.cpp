#include "formats/sage/reader.hpp"

#include "formats/sage/entry_lines.hpp"
#include "formats/sage/sage.hpp"
#include "log/log.hpp"

namespace converter::formats::sage {

std::expected<void, ConverterError> read_sage_file(platform::FileSystem& file_system,
                                                   const std::filesystem::path& path,
                                                   GroupMap& map) {
  auto report = [](platform::IoError error) {
    log::warn(LOG_TARGET, "{}{}", SKIP_FILE_PREFIX, error.display());
    return std::unexpected(ConverterError::io_error(std::move(error)));
  };

  auto room = file_system.read_whole_file(path, map.arena());
  if (!room) return report(std::move(room.error()));
  const TextCheck check = check_text(room->text());
  if (check.outcome == TextCheck::Outcome::NotUtf8) {
    return report(platform::IoError::custom(platform::IoErrorKind::InvalidData,
                                            "stream did not contain valid UTF-8"));
  }
  if (check.outcome == TextCheck::Outcome::InvalidLine) {
    return std::unexpected(ConverterError::invalid_line(std::string(check.line)));
  }
  auto added = map.add_text(room->text());
  if (!added) return report(std::move(added.error()));
  room->commit();
  log::info(LOG_TARGET, "    Found {} entries", *added);
  return {};
}

}  // namespace converter::formats::sage
