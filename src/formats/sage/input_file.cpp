/*
 * Takes an input file through three calls, in this order: read_input, scan_input, add_scanned. The
 * first two keep a failure inside the InputFile instead of reporting it, so they can run ahead of
 * the file's turn. add_scanned then turns it into a ConverterError, or moves the scan into the
 * map.
 */
#include "formats/sage/input_file.hpp"

#include <new>

#include "formats/prefixes.hpp"
#include "formats/sage/log_target.hpp"
#include "log/log.hpp"

namespace converter::formats::sage {

InputFile read_input(platform::ReadableFile& file, platform::TextArena& arena) noexcept {
  try {
    return InputFile{platform::read_whole_file(file, arena), {}};
  } catch (const std::bad_alloc&) {
    return InputFile::failed(platform::IoError::out_of_memory());
  }
}

void scan_input(InputFile& file, platform::TextArena& arena) noexcept {
  // After a failed read the scan stays as it was default-made and says nothing about the file, so
  // add() must look at `text` before the outcome.
  if (file.text) file.scan = scan_and_reorder({file.text->data(), file.text->size()}, arena);
}

namespace {

// Logs the I/O error the way the reader reports it, and returns it.
std::unexpected<ConverterError> report(platform::IoError error) noexcept {
  log::warn(LOG_TARGET, "{}{}", SKIP_FILE_PREFIX, error.display());
  return std::unexpected(ConverterError::io_error(std::move(error)));
}

std::expected<void, ConverterError> add(InputFile& file, GroupMap& map) {
  if (!file.text) return report(std::move(file.text.error()));
  switch (file.scan.outcome) {
    case FileScan::Outcome::NotUtf8:
      return report(platform::IoError::custom(platform::IoErrorKind::InvalidData,
                                              "stream did not contain valid UTF-8"));
    case FileScan::Outcome::InvalidLine:
      return std::unexpected(ConverterError::invalid_line_in(file.scan.invalid_line));
    case FileScan::Outcome::OutOfMemory: return report(platform::IoError::out_of_memory());
    case FileScan::Outcome::Valid: break;
  }
  const auto added = map.add(std::move(file.scan));
  if (!added) return report(added.error());
  // Only once map.add has succeeded, since the map's keys and lines now point into this room; on
  // every earlier return the room stays uncommitted and with the InputFile.
  file.text->commit();
  log::info(LOG_TARGET, "    Found {} entries", *added);
  return {};
}

}  // namespace

std::expected<void, ConverterError> add_scanned(InputFile& file, GroupMap& map) noexcept {
  try {
    return add(file, map);
  } catch (const std::bad_alloc&) {
    // An error's text that could not be made, before the map was touched.
    return report(platform::IoError::out_of_memory());
  }
}

}  // namespace converter::formats::sage
