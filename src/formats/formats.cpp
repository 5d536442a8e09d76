#include "formats/formats.hpp"

#include "formats/read_ahead.hpp"
#include "formats/sage/sage.hpp"
#include "log/log.hpp"
#include "platform/walk.hpp"

namespace converter::formats {

std::string read_phase_warning(const ConverterError& error) {
  std::string message(SKIP_FILE_PREFIX);
  switch (error.kind()) {
    case ConverterErrorKind::InvalidHeader:
      return message + "Header is invalid \"" + error.text() + "\"";
    case ConverterErrorKind::InvalidLine:
      return message + "Line is invalid \"" + error.text() + "\"";
    case ConverterErrorKind::EmptyFile: return message + "File is empty";
    case ConverterErrorKind::IoError: return message + error.cause()->display();
    case ConverterErrorKind::SectionNotFound:
      return "    Section " + error.text() + " not found: " + error.debug();
    case ConverterErrorKind::BeraternummerNotFound: return message + "Beraternummer not found";
    case ConverterErrorKind::MandantennummerNotFound: return message + "Mandantennummer not found";
    case ConverterErrorKind::BewegungsdatenNotFound: return message + "Bewegungsdaten not found";
  }
  return message;
}

namespace {

bool ends_with_any(std::string_view name, const auto& endings) {
  for (const std::string_view ending : endings) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

}  // namespace

std::array<std::string_view, 1> input_file_extensions() { return {".txt"}; }

std::expected<void, ConverterError> read_files(platform::FileSystem& file_system,
                                               const std::filesystem::path& folder,
                                               sage::GroupMap& map) {
  const auto extensions = input_file_extensions();
  log::info(LOG_TARGET, "#### Reading files:");
  std::uint64_t file_count = 0;
  {
    // Error items of the walk, folders, links and other files are dropped
    // without a word.
    auto is_input = [&extensions](const platform::WalkEntry& entry) {
      return entry.kind == platform::EntryKind::File && ends_with_any(entry.name, extensions) &&
             !entry.name.starts_with(SUMMARY_FILE_PREFIX);
    };
    ReadAhead files(file_system, folder, map.arena(), is_input);
    while (auto file = files.next()) {
      ++file_count;
      log::info(LOG_TARGET, "Reading file {}", file->name);
      if (auto read = sage::read_sage_text(std::move(file->text), map); !read) {
        log::warn(LOG_TARGET, "{}", read_phase_warning(read.error()));
      }
    }
  }
  log::info(LOG_TARGET, "Reading files finished; read a total of {} files", file_count);
  log_statistics(map);
  return {};
}

void log_statistics(const sage::GroupMap& map) {
  log::info(LOG_TARGET, "#### Statistics:");
  if (!log::enabled(log::Level::Info)) return;
  std::uint64_t total = 0;
  for (const auto& group : map) total += group.lines.size();
  log::info(LOG_TARGET, "Found a total of {} entries", total);
  log::info(LOG_TARGET, "Found a total of {} groups", map.size());
  for (const auto& [key, lines] : map) {
    log::info(LOG_TARGET, "    Group {}: found a total of {} entries", key.display(), lines.size());
  }
}

}  // namespace converter::formats
