// The Sage reader, the one place an input file is read: opened, read and
// scanned (UTF-8, every line, the lines grouped within the file) on any
// thread, logging nothing, then added to the GroupMap by the read phase,
// all of it or nothing. What the reading may take is paid from budgets
// the caller shares among all the files it reads at once: the bytes read
// (a window), the cores (a turn to scan), the descriptors (paid before each
// open).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "formats/error.hpp"
#include "formats/sage/group_map.hpp"
#include "formats/sage/input_file.hpp"
#include "formats/sage/options.hpp"
#include "platform/compute_budget.hpp"
#include "platform/descriptor_budget.hpp"
#include "platform/file_system.hpp"
#include "platform/memory_budget.hpp"
#include "platform/text_arena.hpp"
#include "platform/walk.hpp"

namespace converter::formats::sage {

// The budgets a file's reading pays from; they must outlive the reader.
struct Budgets {
  platform::MemoryBudget& memory;
  platform::ComputeBudget& compute;
  platform::DescriptorBudget& descriptors;
};

class FileReader {
 public:
  // Files below this size are not counted against the memory window before
  // they are read, nor wait for a turn at a core to be scanned: asking
  // costs more than the work, and 16 of them weigh at most 1 MiB. On
  // 100,000 small files the run took 0.85x the time fresh, 0.83x as a rerun
  // against asking for every file (9 pairs).
  static constexpr std::size_t SMALL_FILE = std::size_t{64} << 10;

  // Reads into `arena`; `arena` must outlive the reader.
  FileReader(platform::TextArena& arena, Budgets budgets, Options options = {}) noexcept
      : arena_(arena), budgets_(budgets), options_(options) {}

  // A file of at least the split size, only opened and sized, then closed,
  // so that it holds no descriptor while it waits: read_large() reads it
  // in parts on every core.
  struct Large {
    std::shared_ptr<platform::Tree> tree;
    std::filesystem::path below;
    std::optional<platform::FileIdentity> identity;
    std::size_t size;
  };
  struct Read {
    std::variant<InputFile, Large> file;
    std::size_t admitted = 0;  // the bytes counted in the memory window
  };

  // Reads the file of `entry` as job `job` of the caller's jobs in order
  // (platform::DescriptorBudget::FRONT where it is no such job): on any
  // thread, logging nothing. A file that cannot be opened is still known by
  // the identity its listing told.
  Read read(const platform::WalkEntry& entry, std::size_t job) noexcept;
  // Reads a large file in parts, as the front, on the caller's thread; one
  // that is no longer the file it was, or changed size while it was read,
  // is read again whole.
  InputFile read_large(Large& large) noexcept;

 private:
  struct Opened {
    std::unique_ptr<platform::ReadableFile> file;
    platform::DescriptorBudget::Paid paid;
  };
  std::expected<Opened, platform::IoError> open(platform::Tree& tree,
                                                const std::filesystem::path& below,
                                                std::size_t job);

  platform::TextArena& arena_;
  const Budgets budgets_;
  const Options options_;
};

// The file at `path` (its folder opened as the tree) read as the read phase
// reads it, with budgets of its own, and added to `map`: for tests and
// tools. An InvalidLine error owns its line.
std::expected<void, ConverterError> read_sage_file(platform::FileSystem& file_system,
                                                   const std::filesystem::path& path, GroupMap& map,
                                                   Options options = {});

}  // namespace converter::formats::sage
