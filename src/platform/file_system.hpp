// The file system as the read and write phases reach it: walk a folder tree,
// read a file of it (whole, or in parts side by side), test whether a name exists, create a file
// for writing and write it completely. The operating system's implementation stands behind
// os_file_system(); tests put an in-memory double in its place. Calls go through the interface once
// per file or per buffer, never per line.
//
// Threads: every call may come from any thread. The read phase lists
// folders on one helper thread at a time (root_kind, open_tree, a Tree's
// open_listing and a Listing's next(), never two at once) while a Tree's
// open_file and read_whole_file, and a ReadableFile's read_at, run on several
// helper threads side by side, also beside the listing calls. The write phase (exists, create,
// replace, create_new, remove_new and an OutputFile's calls) runs after the read phase, on as
// many threads as it writes files side by side, each file on one thread. An implementation
// must therefore allow read_whole_file calls beside each other and beside the listing calls, and
// read_at calls on one file beside each other; a Listing and an OutputFile are used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/text_arena.hpp"
#include "platform/write_all.hpp"

namespace converter::platform {

enum class EntryKind {
  File,    // a regular file
  Folder,  // a directory that is not a link
  Link,    // a symbolic link or junction, whatever it points to
  Other,   // FIFO, socket, device node: never an input file
};

// One entry of a folder listing.
struct Listed {
  std::filesystem::path::string_type name;  // exact native name
  EntryKind kind;                           // from the listing, links not followed
};

// An open folder listing; "." and ".." are never returned.
class Listing {
 public:
  virtual ~Listing() = default;
  // The next entry, nullopt at the end, or the error that ends the listing.
  virtual std::expected<std::optional<Listed>, IoError> next() = 0;
};

// A file open for writing. Destroying it closes the file; the outcome of the
// close is ignored.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // One write call: how much of `bytes` the system took, or that it was
  // interrupted, or its error.
  virtual std::expected<Written, IoError> write_some(std::string_view bytes) = 0;
  // Writes all of `bytes` (see platform::write_all).
  std::expected<void, IoError> write_all(std::string_view bytes) {
    return platform::write_all(bytes, [this](std::string_view rest) { return write_some(rest); });
  }
};

// A regular file opened for reading: any stretch of it may be read, from
// several threads at once.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // The file's size when it was opened.
  virtual std::size_t size() const noexcept = 0;
  // Reads up to `capacity` bytes from `offset` into `destination`: how many
  // (0 at the end of the file), or the error.
  virtual std::expected<std::size_t, IoError> read_at(std::uint64_t offset, char* destination,
                                                      std::size_t capacity) = 0;
};

// Reads the whole of `file`, from its start to its end, into a room of
// `arena` (see Tree::read_whole_file). Throws std::bad_alloc.
std::expected<TextArena::Room, IoError> read_whole_file(ReadableFile& file, TextArena& arena);

// A folder tree opened at its root: what lies below the root is reached
// from the root that was opened, never through a symbolic link or junction
// at any component, whatever the tree does meanwhile. `below` is a relative
// path of names as the listings gave them, empty for the root itself. A
// component that is a link, a file where a folder should be, or missing
// fails the call; for a file that is to be read, a link anywhere on its way
// is "not a regular file", as a link in its own place is.
class Tree {
 public:
  virtual ~Tree() = default;
  virtual std::expected<std::unique_ptr<Listing>, IoError> open_listing(
      const std::filesystem::path& below) = 0;
  // Opens a file for reading; what is opened must be a regular file.
  virtual std::expected<std::unique_ptr<ReadableFile>, IoError> open_file(
      const std::filesystem::path& below) = 0;

  // Reads the whole file into a room of `arena`; the room is given back
  // unless the caller commits it. What is opened must be a regular file. A
  // file that does not fit into memory is an out-of-memory error; a file
  // that grows while it is read is read to its end. Throws std::bad_alloc.
  std::expected<TextArena::Room, IoError> read_whole_file(const std::filesystem::path& below,
                                                          TextArena& arena);
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The kind of the walk root, following a link.
  virtual std::expected<EntryKind, IoError> root_kind(const std::filesystem::path& root) = 0;
  // Opens the folder `root`, following it when it is a link itself.
  virtual std::expected<std::shared_ptr<Tree>, IoError> open_tree(
      const std::filesystem::path& root) = 0;
  // True when something exists at `path`, following links. Any failure
  // counts as absent.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Opens for writing only: created when missing, cut to zero length when
  // present. Other programs stay free to read, write and delete the file.
  virtual std::expected<std::unique_ptr<OutputFile>, IoError> create(
      const std::filesystem::path& path) = 0;

  // Which case replace() tries first: the file is likely new, or likely there.
  enum class Likely { Absent, Present };
  struct Replaced {
    bool existed;  // what exists() would have told just before
    std::expected<std::unique_ptr<OutputFile>, IoError> file;
  };
  // exists(), then create(): the same outcome, in fewer calls to the system
  // where it allows.
  virtual Replaced replace(const std::filesystem::path& path, Likely likely) = 0;

  // Creates a file for writing only where nothing at all is at `path` (not
  // even a dangling link), so that nothing is replaced; nullptr when that
  // cannot be done now, for whatever reason (create() or replace() then
  // tell the reason in turn). Where the system has no such call, always
  // nullptr.
  virtual std::unique_ptr<OutputFile> create_new(const std::filesystem::path& path);
  // Removes a file that create_new() made: true when it is gone.
  virtual bool remove_new(const std::filesystem::path& path);

 protected:
  // replace() in its two plain steps, for implementations without a quicker
  // form and as their fallback.
  Replaced exists_then_create(const std::filesystem::path& path) {
    const bool existed = exists(path);
    return {existed, create(path)};
  }
};

// The operating system's file system. Thread-safe; lives as long as the process.
FileSystem& os_file_system();

}  // namespace converter::platform
