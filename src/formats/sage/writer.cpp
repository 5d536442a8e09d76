#include "formats/sage/writer.hpp"

#include <new>
#include <optional>
#include <unordered_set>

#include "formats/prefixes.hpp"
#include "formats/sage/gather.hpp"
#include "formats/sage/log_target.hpp"
#include "log/log.hpp"
#include "platform/file_names.hpp"
#include "text/utf8.hpp"

namespace converter::formats::sage {

namespace {

void append_summary_file_name(std::string& name, const GroupKeyView& key) {
  name.append(SUMMARY_FILE_PREFIX);
  name += '_';
  name += key.mandantennummer;
  name += '_';
  name += key.monat;
  name += '_';
  name += key.jahr;
  name += ".txt";
}

// Where names compare byte for byte, a name made of fields without an
// underscore has exactly its three, at the borders of the fields, so no
// other key composes it; only keys with one can meet.
bool may_share_its_name(const GroupKeyView& key) {
  for (const std::string_view field : {key.mandantennummer, key.monat, key.jahr}) {
    if (field.find('_') != std::string_view::npos) return true;
  }
  return !platform::file_names_compare_exactly();
}

// Why a summary file name may not be used, or nullopt when it may. A path
// separator would put the file into another folder; a NUL byte would cut the
// name short; other characters are refused where the platform forbids them.
std::optional<platform::IoError> refuse_name(const std::string& name) {
  const char* reason = nullptr;
  for (const char c : name) {
    if (c == '/' || c == '\\') {
      reason = " holds a path separator";
      break;
    }
    if (c == '\0') {
      reason = " holds a NUL byte";
      break;
    }
    if (platform::is_forbidden_in_file_name(c)) {
      reason = " holds a character that is not allowed in a file name";
      break;
    }
  }
  if (reason == nullptr) return std::nullopt;
  return platform::IoError::custom(platform::IoErrorKind::InvalidInput,
                                   "summary file name " + text::debug_quoted(name) + reason);
}

// Whole lines are gathered into each write, so a failed write leaves the file
// holding a prefix of its content. Without memory for the gatherer's buffers
// (the texts may fill the address space), a smaller one on the stack serves.
constexpr std::size_t STACK_BUFFER_SIZE = std::size_t{64} << 10;

std::expected<void, ConverterError> write_groups(const GroupMap& map,
                                                 platform::FileSystem& file_system,
                                                 const std::filesystem::path& folder) {
  log::info(LOG_TARGET, "#### Writing files:");
  if (map.empty()) {
    log::info(LOG_TARGET, "    No files written, no entries found");
    return {};
  }
  auto fail = [](platform::IoError error) {
    return std::unexpected(ConverterError::io_error(std::move(error)));
  };
  // Names already written in this run that another key may compose too, as
  // the file system compares them.
  std::unordered_set<std::string> written;
  std::string name;
  bool existed = false;  // the file before: the next one most likely alike
  std::unique_ptr<platform::OutputFile> file;
  char stack_buffer[STACK_BUFFER_SIZE];
  Gatherer gatherer(map, stack_buffer);
  // Piece after piece, group after group, to the gatherer's end; the
  // gatherer fills the next buffers meanwhile.
  while (const auto piece = gatherer.next()) {
    const Group& group = *piece->group;
    if (piece->first) {
      name.clear();
      append_summary_file_name(name, group.key);
      log::info(LOG_TARGET, "Writing to file {}", name);
      if (auto refused = refuse_name(name)) return fail(std::move(*refused));
      if (may_share_its_name(group.key) &&
          !written.insert(platform::file_name_identity(name)).second) {
        return fail(
            platform::IoError::custom(platform::IoErrorKind::AlreadyExists,
                                      "summary file " + text::debug_quoted(name) +
                                          " was already written for another group in this run"));
      }
      const std::filesystem::path path = folder / platform::path_from_utf8(name);
      auto replaced = file_system.replace(path, existed ? platform::FileSystem::Likely::Present
                                                        : platform::FileSystem::Likely::Absent);
      existed = replaced.existed;
      if (existed) log::info(LOG_TARGET, "    File already exists, overwriting it");
      if (!replaced.file) return fail(std::move(replaced.file.error()));
      file = std::move(*replaced.file);
    }
    if (auto done = file->write_all(piece->bytes); !done) return fail(std::move(done.error()));
    if (piece->last) {
      log::info(LOG_TARGET, "    Wrote {} entries", group.lines.size());
      file.reset();
    }
  }
  return {};
}

}  // namespace

std::string summary_file_name(const GroupKeyView& key) {
  std::string name;
  append_summary_file_name(name, key);
  return name;
}

std::expected<void, ConverterError> write_summary_files(const GroupMap& map,
                                                        platform::FileSystem& file_system,
                                                        const std::filesystem::path& folder) {
  try {
    return write_groups(map, file_system, folder);
  } catch (const std::bad_alloc&) {
    // The read phase may have taken nearly all memory; the buffer, a name or
    // a log line that cannot be had ends the phase like a failed write.
    return std::unexpected(ConverterError::io_error(platform::IoError::out_of_memory()));
  }
}

}  // namespace converter::formats::sage
