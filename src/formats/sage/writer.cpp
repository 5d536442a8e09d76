#include "formats/sage/writer.hpp"

#include <new>
#include <optional>
#include <unordered_set>

#include "formats/sage/gather.hpp"
#include "formats/sage/sage.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "text/utf8.hpp"

namespace converter::formats::sage {

std::string summary_file_name(const GroupKey& key) {
  std::string name;
  name.reserve(SUMMARY_FILE_PREFIX.size() + key.mandantennummer.size() + key.monat.size() +
               key.jahr.size() + 7);
  name.append(SUMMARY_FILE_PREFIX);
  name += '_';
  name += key.mandantennummer;
  name += '_';
  name += key.monat;
  name += '_';
  name += key.jahr;
  name += ".txt";
  return name;
}

namespace {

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
  // Names already written in this run, as the file system compares them.
  std::unordered_set<std::string> written;
  written.reserve(map.size());
  char stack_buffer[STACK_BUFFER_SIZE];
  Gatherer gatherer(map, stack_buffer);
  for (const auto& [key, lines] : map) {
    const std::string name = summary_file_name(key);
    log::info(LOG_TARGET, "Writing to file {}", name);
    if (auto refused = refuse_name(name)) return fail(std::move(*refused));
    if (!written.insert(platform::file_name_identity(name)).second) {
      return fail(
          platform::IoError::custom(platform::IoErrorKind::AlreadyExists,
                                    "summary file " + text::debug_quoted(name) +
                                        " was already written for another group in this run"));
    }
    const std::filesystem::path path = folder / platform::path_from_utf8(name);
    auto [existed, file] = file_system.replace(path);
    if (existed) log::info(LOG_TARGET, "    File already exists, overwriting it");
    if (!file) return fail(std::move(file.error()));
    // The pieces of this group, in order; the gatherer fills the next
    // buffers meanwhile.
    for (;;) {
      const Gatherer::Chunk chunk = gatherer.next();
      auto done = (*file)->write_all(chunk.bytes);
      gatherer.release(chunk);
      if (!done) return fail(std::move(done.error()));
      if (chunk.group_end) break;
    }
    log::info(LOG_TARGET, "    Wrote {} entries", lines.size());
  }
  return {};
}

}  // namespace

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
