#include "formats/sage/writer.hpp"

#include <new>
#include <optional>
#include <unordered_set>

#include "formats/prefixes.hpp"
#include "formats/sage/gather.hpp"
#include "formats/sage/log_target.hpp"
#include "log/log.hpp"
#include "platform/descriptor_budget.hpp"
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

// Why the summary file `name` may not be written: "summary file "{name}"" and
// `reason`.
platform::IoError summary_error(platform::IoErrorKind kind, const std::string& name,
                                std::string_view reason) {
  return platform::IoError::custom(
      kind, "summary file " + text::debug_quoted(name) + std::string(reason));
}

// Two groups whose summary files are one file.
constexpr std::string_view WRITTEN_BEFORE = " was already written for another group in this run";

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

// The first group, in map order, whose summary file name may not be used:
// refused, or already taken by an earlier group as the file system compares
// names. Nothing of it depends on the files, so this is known before the
// first file is written, and the groups before it are all that is gathered.
struct RefusedName {
  std::size_t ordinal;
  std::string name;
  platform::IoError error;
};

std::optional<RefusedName> find_refused_name(const GroupMap& map) {
  // Names already used in this run that another key may compose too.
  std::unordered_set<std::string> used;
  std::string name;
  std::size_t ordinal = 0;
  for (const Group& group : map) {
    name.clear();
    append_summary_file_name(name, group.key);
    if (auto refused = refuse_name(name)) return RefusedName{ordinal, name, std::move(*refused)};
    if (may_share_its_name(group.key) && !used.insert(platform::file_name_identity(name)).second) {
      return RefusedName{ordinal, name,
                         summary_error(platform::IoErrorKind::AlreadyExists, name, WRITTEN_BEFORE)};
    }
    ++ordinal;
  }
  return std::nullopt;
}

// Whole lines are gathered into each write, so a failed write leaves the file
// holding a prefix of its content. Without memory for the gatherer's buffers
// (the texts may fill the address space or the system's commit limit), a
// smaller one of the program's own image serves, which needs nothing to be
// had at the time, not even a growing stack. One write phase at a time.
alignas(64) char fallback_buffer[std::size_t{64} << 10];

// Why a summary file that is there may not be cut, or nullopt when it may:
// it is one of the files this run read, one this run has written for
// another group already (a link or a hard link between two summary names,
// or two names that the file system takes for one), or a link leads from
// its name out of the working folder.
std::optional<platform::IoError> refuse_to_cut(const std::string& name,
                                               const platform::Found& found,
                                               const platform::FileIdentities& inputs,
                                               const platform::FileIdentities& written) {
  if (found.identity && inputs.contains(*found.identity)) {
    return summary_error(platform::IoErrorKind::InvalidInput, name,
                         " is an input file of this run");
  }
  if (found.identity && written.contains(*found.identity)) {
    return summary_error(platform::IoErrorKind::AlreadyExists, name, WRITTEN_BEFORE);
  }
  if (found.outside) {
    return summary_error(platform::IoErrorKind::InvalidInput, name,
                         " is a link that leads outside the working folder");
  }
  return std::nullopt;
}

// One summary file after another, in map order, on this thread: each is
// opened, written whole and closed before the next one is opened. The
// gatherer fills the next buffers meanwhile.
std::expected<void, ConverterError> write_groups(const GroupMap& map,
                                                 platform::FileSystem& file_system,
                                                 const std::filesystem::path& folder,
                                                 const platform::FileIdentities& inputs,
                                                 platform::Threading threading) {
  log::info(LOG_TARGET, "#### Writing files:");
  if (map.empty()) {
    log::info(LOG_TARGET, "    No files written, no entries found");
    return {};
  }
  auto io_error = [](platform::IoError error) {
    return std::unexpected(ConverterError::io_error(std::move(error)));
  };
  const std::optional<RefusedName> refused = find_refused_name(map);
  Gatherer gatherer(map, fallback_buffer, Gatherer::BUFFERS,
                    refused ? refused->ordinal : map.size(), threading);
  // The working folder and the summary file in hand are paid for before
  // they are opened (declared first, given back after they are closed).
  platform::DescriptorBudget& descriptors = platform::DescriptorBudget::process();
  std::optional<platform::DescriptorBudget::Paid> out_paid, file_paid;
  std::unique_ptr<platform::OutputFolder> out;
  std::unique_ptr<platform::OutputFile> file;
  const auto close_file = [&] {
    file.reset();
    file_paid.reset();
  };
  std::string name;
  // The files written so far, so that none is written twice.
  platform::FileIdentities written;
  const platform::OutputFolder::Check check = [&](const platform::Found& found) {
    return refuse_to_cut(name, found, inputs, written);
  };
  while (const auto piece = gatherer.next()) {
    if (piece->first) {
      name.clear();
      append_summary_file_name(name, piece->group->key);
      log::info(LOG_TARGET, "Writing to file {}", name);
      if (!out) {
        out_paid = descriptors.pay(platform::DescriptorBudget::FRONT,
                                   platform::DescriptorBudget::Hold::Long);
        auto opened = file_system.open_output_folder(folder);
        if (!opened) return io_error(std::move(opened.error()));
        out = std::move(*opened);
      }
      file_paid = descriptors.pay();
      auto replaced = out->replace(name, check);
      if (replaced.existed) log::info(LOG_TARGET, "    File already exists, overwriting it");
      if (!replaced.file) return io_error(std::move(replaced.file.error()));
      file = std::move(*replaced.file);
      if (replaced.identity) written.insert(*replaced.identity);
#ifndef KAVO_NO_PREALLOCATE
      file->expect(piece->group_bytes);
#endif
    }
    if (auto done = file->write_all(piece->bytes); !done) {
      close_file();
      return io_error(std::move(done.error()));
    }
    if (piece->last) {
      log::info(LOG_TARGET, "    Wrote {} entries", piece->group->lines.size());
      close_file();  // before the next file is opened
    }
  }
  if (refused) {
    log::info(LOG_TARGET, "Writing to file {}", refused->name);
    return io_error(refused->error);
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
                                                        const std::filesystem::path& folder,
                                                        const platform::FileIdentities& inputs,
                                                        Options options) {
  try {
    return write_groups(map, file_system, folder, inputs, options.threading);
  } catch (const std::bad_alloc&) {
    // The read phase may have taken nearly all memory; the buffer, a name or
    // a log line that cannot be had ends the phase like a failed write.
    return std::unexpected(ConverterError::io_error(platform::IoError::out_of_memory()));
  }
}

}  // namespace converter::formats::sage
