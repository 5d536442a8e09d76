#include "formats/sage/input_file.hpp"

#include <new>

#include "formats/prefixes.hpp"
#include "formats/sage/log_target.hpp"
#include "log/log.hpp"

namespace converter::formats::sage {

namespace {

// The file read by `read` (which may throw std::bad_alloc) into a room of
// `arena`, not yet scanned.
template <class Read>
InputFile read_by(Read read) noexcept {
  try {
    return InputFile{read(), {}};
  } catch (const std::bad_alloc&) {
    return InputFile::failed(platform::IoError::out_of_memory());
  }
}

}  // namespace

InputFile read_input(platform::ReadableFile& file, platform::TextArena& arena) noexcept {
  return read_by([&] { return platform::read_whole_file(file, arena); });
}

void scan_input(InputFile& file, platform::TextArena& arena) noexcept {
  if (file.text) file.scan = scan_and_reorder({file.text->data(), file.text->size()}, arena);
}

InputFile read_and_scan(platform::Tree& tree, const std::filesystem::path& below,
                        platform::TextArena& arena) noexcept {
  InputFile file = read_by([&] { return tree.read_whole_file(below, arena); });
  scan_input(file, arena);
  return file;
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
