// File operations: reading a whole file, creating and writing summary and log
// files, existence and folder tests. Every handle is closed by its owner's
// destructor. Files are opened without keeping other programs from reading,
// writing or deleting them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/memory.hpp"

namespace converter::platform {

// Reads the whole file at `path` into a room of `arena`, which the caller
// commits or discards; on error the room is discarded. A file that does not
// fit into memory is an OS out-of-memory error; a file that grows while it
// is read is read to its end.
std::expected<std::string_view, IoError> read_whole_file(const std::filesystem::path& path,
                                                         TextArena& arena);

// An open file for writing. Move-only; closing ignores the outcome.
class OutputFile {
 public:
  // Opens for writing only: created when missing, cut to zero length when
  // present.
  static std::expected<OutputFile, IoError> create(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes`, repeating after short and interrupted writes; a
  // write that takes nothing is "failed to write whole buffer".
  std::expected<void, IoError> write_all(std::string_view bytes);

 private:
  explicit OutputFile(std::intptr_t handle) noexcept : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// True when something exists at `path`, following links. Any failure counts
// as absent.
bool exists(const std::filesystem::path& path) noexcept;

enum class DirectoryCheck { IsDirectory, NotADirectory };

// Makes sure the folder `path` exists (creating it and missing parents) and
// tells whether it is a directory.
std::expected<DirectoryCheck, IoError> ensure_directory(const std::filesystem::path& path);

// The key under which the file system compares file names in one folder:
// the name itself where names are case-sensitive, its case-folded form where
// they are not.
std::string file_name_identity(std::string_view utf8_name);

// Converts a UTF-8 file name to the native path form.
std::filesystem::path path_from_utf8(std::string_view utf8_name);

// Characters that may not stand in a summary file name on this platform
// besides the path separators and NUL, which no platform allows.
bool is_forbidden_in_file_name(char c) noexcept;

}  // namespace converter::platform
