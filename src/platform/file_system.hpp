// The file system as the read and write phases reach it: walk a folder tree,
// read a file of it (whole, or in parts side by side), test whether a name
// exists, create a file for writing and write it completely, and replace a
// summary file in the working folder once what stands at its name has been
// checked. The operating system's implementation stands behind
// os_file_system(); tests put an in-memory double in its place. Calls go
// through the interface once per file or per buffer, never per line.
//
// Threads: every call may come from any thread. The read phase lists
// folders on one helper thread at a time (root_kind, open_tree, a Tree's
// open_listing and a Listing's next(), never two at once) while a Tree's
// open_file and read_whole_file, and a ReadableFile's read_at, run on several
// helper threads side by side, also beside the listing calls. The write
// phase (open_output_folder, an OutputFolder's and an OutputFile's calls)
// runs after the read phase, on one thread. An implementation must
// therefore allow read_whole_file calls beside each other and beside the
// listing calls, and read_at calls on one file beside each other; a Listing
// and an OutputFile are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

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

// What an open does where another program holds the file without sharing
// it (on Windows; elsewhere no file is held so): try again for a while, or
// fail at once.
enum class WhenHeld { WaitAWhile, GiveUp };

// What tells a file from every other file of the system: its device and
// inode number, or on Windows its volume's serial number and its file ID.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>()(id.low ^ (id.volume * 0x9e3779b97f4a7c15u) ^ (id.high << 1));
  }
};

// The files a run has read, a few bytes each.
using FileIdentities = std::unordered_set<FileIdentity, FileIdentityHash>;

// One entry of a folder listing.
struct Listed {
  std::filesystem::path::string_type name;  // exact native name
  EntryKind kind;                           // from the listing, links not followed
  // Which file the entry is, as the listing tells (the entry's file number
  // on the folder's device); nullopt where it does not.
  std::optional<FileIdentity> identity = std::nullopt;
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
  // Tells the file how many bytes are about to be written to it from its
  // start, so that the system may set their room aside in one step. Changes
  // nothing the file holds or shows; room that a failed write leaves unused
  // is given back when the file is closed.
  virtual void expect(std::uint64_t) noexcept {}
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
  // Which file was opened; nullopt where the system cannot tell.
  virtual std::optional<FileIdentity> identity() const noexcept { return std::nullopt; }
  // Reads up to `capacity` bytes from `offset` into `destination`: how many
  // (0 at the end of the file; fewer than `capacity` only where the file
  // ends at that moment), or the error.
  virtual std::expected<std::size_t, IoError> read_at(std::uint64_t offset, char* destination,
                                                      std::size_t capacity) = 0;
};

// Reads the whole of `file`, from its start to its end, into a room of
// `arena`; the room is given back unless the caller commits it. A file that
// does not fit into memory is an out-of-memory error; a file that grows
// while it is read is read to its end. Throws std::bad_alloc.
std::expected<TextArena::Reservation, IoError> read_whole_file(ReadableFile& file,
                                                               TextArena& arena);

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
  // Opens the file `path` for writing as OutputFolder::replace() does in
  // the folder that holds it, refusing nothing but a name that leads out of
  // that folder (IoError::leads_outside()): created when missing, cut to
  // zero length when present. Other programs stay free to read, write and
  // delete the file.
  virtual std::expected<std::unique_ptr<OutputFile>, IoError> create(
      const std::filesystem::path& path, WhenHeld when_held = WhenHeld::WaitAWhile) = 0;

  // The working folder as the write phase replaces its summary files in
  // it; the folder is opened at once.
  virtual std::expected<std::unique_ptr<class OutputFolder>, IoError> open_output_folder(
      const std::filesystem::path& folder) = 0;
};

// What stands at the name of a file that is to be replaced, found before
// anything is cut.
struct Found {
  // The file that is there, opened; nullopt for a name that leads out of
  // the folder, where nothing is opened.
  std::optional<FileIdentity> identity;
  // The name is a link that leads out of the folder.
  bool outside = false;
};

// A folder whose files are replaced one at a time.
class OutputFolder {
 public:
  virtual ~OutputFolder() = default;

  struct Replaced {
    bool existed;  // what exists() would have told just before
    std::expected<std::unique_ptr<OutputFile>, IoError> file;
    // Which file was opened, where the system tells.
    std::optional<FileIdentity> identity = std::nullopt;
  };
  // nullopt lets the file be cut; an error leaves it as it is and is the
  // outcome of replace().
  using Check = std::function<std::optional<IoError>(const Found&)>;
  // Opens the file `name` of the folder for writing, following links as
  // opening it would, judged on what is opened: each step of the way is
  // opened from the folder before it, so that a link another program moves
  // meanwhile cannot send the bytes elsewhere. A file that is there is
  // opened, `check` asked, and only then cut to zero length; where nothing
  // is, the file is made new (also where a link to nothing leads) without
  // asking. A name that leads out of the folder is never opened: `check` is
  // asked with `outside` set, and its error, or IoError::leads_outside(),
  // is the outcome. Other programs stay free to read, write and delete the
  // file.
  virtual Replaced replace(std::string_view name, const Check& check) = 0;
};

// The operating system's file system. Thread-safe; lives as long as the process.
FileSystem& os_file_system();

}  // namespace converter::platform
