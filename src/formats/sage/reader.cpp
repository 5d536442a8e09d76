#include "formats/sage/reader.hpp"

#include <limits>
#include <new>
#include <utility>

#include "formats/sage/file_parts.hpp"

namespace converter::formats::sage {

std::expected<FileReader::Opened, platform::IoError> FileReader::open(
    platform::Tree& tree, const std::filesystem::path& below, std::size_t job) {
  for (;;) {
    Opened opened{nullptr, budgets_.descriptors.pay(job)};
    auto file = tree.open_file(below);
    if (file) {
      opened.file = std::move(*file);
      return opened;
    }
    if (!file.error().out_of_descriptors()) return std::unexpected(std::move(file.error()));
    // The process has none left although this one was paid for: again
    // once one is given back, or a last time where none will be.
    opened.paid = {};
    if (!budgets_.descriptors.wait_for_return()) {
      file = tree.open_file(below);
      if (!file) return std::unexpected(std::move(file.error()));
      return Opened{std::move(*file), {}};
    }
  }
}

FileReader::Read FileReader::read(const platform::WalkEntry& entry, std::size_t job) noexcept {
  std::optional<platform::FileIdentity> identity = entry.identity;
  std::size_t admitted = 0;
  // Whatever fails from here on, the file is in hand: it is that file's error.
  auto failed = [&](platform::IoError error) {
    InputFile input = InputFile::failed(std::move(error));
    input.identity = identity;
    return Read{std::move(input), admitted};
  };
  try {
    auto opened = open(*entry.tree, entry.below, job);
    if (!opened) return failed(std::move(opened.error()));
    if (auto id = opened->file->identity()) identity = id;
    const std::size_t size = opened->file->size();
    // A larger file counts against the window before it is read; a file
    // that has to wait for room is closed meanwhile, so that it holds no
    // descriptor another file may be waiting for.
    const bool small = size < SMALL_FILE;
    if (!small && !budgets_.memory.try_admit(job, size)) {
      opened->file.reset();
      opened->paid = {};
      budgets_.memory.admit(job, size);
      opened = open(*entry.tree, entry.below, job);
      if (!opened) return failed(std::move(opened.error()));
      if (auto id = opened->file->identity()) identity = id;
    }
    if (!small) admitted = size;
    if (size >= options_.parts.split && size > 0) {
      return Read{Large{entry.tree, entry.below, identity, size}, admitted};
    }
    InputFile input = read_input(*opened->file, arena_);
    // Closed before the scan, which waits its turn at a core.
    opened->file.reset();
    opened->paid = {};
    std::optional<platform::ComputeBudget::Turn> turn;
    if (!small) turn.emplace(budgets_.compute.take());
    scan_input(input, arena_);
    input.identity = identity;
    return Read{std::move(input), admitted};
  } catch (const std::bad_alloc&) {
    return failed(platform::IoError::out_of_memory());
  }
}

InputFile FileReader::read_large(Large& large) noexcept {
  std::optional<InputFile> input;
  try {
    // Opened again, as the front: nothing else waits for the caller.
    auto opened = open(*large.tree, large.below, platform::DescriptorBudget::FRONT);
    if (!opened) {
      input = InputFile::failed(std::move(opened.error()));
    } else if (opened->file->size() == large.size && opened->file->identity() == large.identity) {
      input = read_in_parts(*opened->file, arena_, options_.parts.part, options_.threading);
    }
    if (!input) {
      // Another file, or one that changed size while it waited or while its
      // parts were read, is read again whole.
      if (opened) opened->file.reset();
      if (!opened) opened = open(*large.tree, large.below, platform::DescriptorBudget::FRONT);
      if (!opened) {
        input = InputFile::failed(std::move(opened.error()));
      } else {
        input = read_input(*opened->file, arena_);
        opened->file.reset();
        scan_input(*input, arena_);
      }
    }
  } catch (const std::bad_alloc&) {
    input = InputFile::failed(platform::IoError::out_of_memory());
  }
  input->identity = large.identity;
  return std::move(*input);
}

std::expected<void, ConverterError> read_sage_file(platform::FileSystem& file_system,
                                                   const std::filesystem::path& path, GroupMap& map,
                                                   Options options) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  InputFile file = [&] {
    auto tree = file_system.open_tree(folder);
    if (!tree) return InputFile::failed(std::move(tree.error()));
    // One file alone: every byte of it fits, a turn is always free.
    platform::MemoryBudget memory(std::numeric_limits<std::size_t>::max());
    platform::ComputeBudget compute(1);
    FileReader reader(map.arena(), {memory, compute, platform::DescriptorBudget::process()},
                      options);
    const platform::WalkEntry entry{path, path.filename(), path.filename().string(),
                                    platform::EntryKind::File, std::move(*tree)};
    FileReader::Read read = reader.read(entry, platform::DescriptorBudget::FRONT);
    if (auto* large = std::get_if<FileReader::Large>(&read.file)) return reader.read_large(*large);
    return std::move(std::get<InputFile>(read.file));
  }();
  auto added = add_scanned(file, map);
  if (added) return added;
  // The line of an InvalidLine error lies in the room that goes now.
  return std::unexpected(added.error().owned());
}

}  // namespace converter::formats::sage
