// The read phase: the walk's input files taken in walk order from the
// read-ahead, each file's name and outcome logged in the words the operators
// know, every accepted file added to the map whole, every rejected one
// reported and skipped; then the file count and the statistics.
#include "formats/formats.hpp"

#include <new>

#include "formats/read_ahead.hpp"
#include "formats/sage/sage.hpp"
#include "log/log.hpp"
#include "platform/walk.hpp"

namespace converter::formats {

namespace {

// The warning for `error`: a pattern whose first "{}" takes the prefix and
// whose second, if any, takes `value`.
struct Warning {
  std::string_view pattern;
  std::string_view value;
};

Warning warning_of(const ConverterError& error) noexcept {
  switch (error.kind()) {
    case ConverterErrorKind::InvalidHeader: return {"{}Header is invalid \"{}\"", error.text()};
    case ConverterErrorKind::InvalidLine: return {"{}Line is invalid \"{}\"", error.text()};
    case ConverterErrorKind::EmptyFile: return {"{}File is empty", {}};
    case ConverterErrorKind::IoError: return {"{}{}", error.cause()->display()};
    case ConverterErrorKind::SectionNotFound: break;  // a pattern of its own
    case ConverterErrorKind::BeraternummerNotFound: return {"{}Beraternummer not found", {}};
    case ConverterErrorKind::MandantennummerNotFound: return {"{}Mandantennummer not found", {}};
    case ConverterErrorKind::BewegungsdatenNotFound: return {"{}Bewegungsdaten not found", {}};
  }
  return {"{}", {}};
}

}  // namespace

void log_read_phase_warning(const ConverterError& error) noexcept {
  if (error.kind() == ConverterErrorKind::SectionNotFound) {
    // Rare and short: its debug rendering is made first.
    try {
      log::warn(LOG_TARGET, "    Section {} not found: {}", error.text(), error.debug());
    } catch (const std::bad_alloc&) {
      log::report_lost_record();
    }
    return;
  }
  const Warning warning = warning_of(error);
  log::warn(LOG_TARGET, warning.pattern, SKIP_FILE_PREFIX, warning.value);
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

platform::FileIdentities read_files(platform::FileSystem& file_system,
                                    const std::filesystem::path& folder, sage::GroupMap& map,
                                    sage::Options options) {
  platform::FileIdentities inputs;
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
    std::optional<ReadAhead> files;
    try {
      files.emplace(file_system, folder, map.arena(), is_input, options);
    } catch (const std::bad_alloc&) {
      log::warn(LOG_TARGET, "{}{}", WALK_ENDED_PREFIX,
                platform::IoError::out_of_memory().display());
    }
    for (;;) {
      // A file's name is logged as soon as its reading has begun, so that the
      // file named last is the one the run is busy with.
      if (const std::string* name = files ? files->next_begun() : nullptr) {
        ++file_count;
        log::info(LOG_TARGET, "Reading file {}", *name);
      }
      auto item = files ? files->next() : std::nullopt;
      if (!item) break;
      if (!*item) {
        // Not one more file can be found: said once, where it happened.
        log::warn(LOG_TARGET, "{}{}", WALK_ENDED_PREFIX, item->error().display());
        break;
      }
      ReadAhead::File& file = **item;
      if (file.input.identity) {
        try {
          inputs.insert(*file.input.identity);
        } catch (const std::bad_alloc&) {
          // Not kept: the file is still read. The write phase then cannot
          // tell it from a summary file of an earlier run.
        }
      }
      // The file's room stays until its warning is out: the warning may
      // quote a line from it.
      if (auto read = sage::add_scanned(file.input, map); !read) {
        log_read_phase_warning(read.error());
      }
    }
  }
  log::info(LOG_TARGET, "Reading files finished; read a total of {} files", file_count);
  log_statistics(map);
  return inputs;
}

void log_statistics(const sage::GroupMap& map) {
  log::info(LOG_TARGET, "#### Statistics:");
  if (!log::enabled(log::Level::Info)) return;
  std::uint64_t total = 0;
  for (const auto& group : map) total += group.lines.size();
  log::info(LOG_TARGET, "Found a total of {} entries", total);
  log::info(LOG_TARGET, "Found a total of {} groups", map.size());
  for (const auto& [key, lines] : map) {
    // The key's fields as they stand, with no display text made first.
    log::info(LOG_TARGET,
              "    Group Mandantennummer: {}; Monat: {}; Jahr: {}: found a total of {} entries",
              key.mandantennummer, key.monat, key.jahr, lines.size());
  }
}

}  // namespace converter::formats
