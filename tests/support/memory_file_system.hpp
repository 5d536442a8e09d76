// An in-memory file system for the read and write phases, with the faults
// that the real one cannot make on demand: a file that vanishes between its
// listing and its reading, a read or a listing that fails, short,
// interrupted and empty writes, a disk that fills up, a creation that fails.
// Thread-safe as the seam asks: the calls of the interface lock the whole
// file system; the set-up calls belong before the phase under test. Paths are compared in their
// lexically normal form with "/" ("./a/b.txt" is "a/b.txt"); the root folder "." exists from the
// start. Folders list their entries in the order they were added.
#pragma once

#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.hpp"

namespace converter::testing {

// An opened file of the in-memory file system: the content as it was when
// the file was opened.
class MemoryFile : public platform::ReadableFile {
 public:
  explicit MemoryFile(std::string content, std::uint64_t id = 0)
      : content_(std::move(content)), id_(id) {}

  std::size_t size() const noexcept override { return content_.size(); }
  std::optional<platform::FileIdentity> identity() const noexcept override {
    return platform::FileIdentity{1, id_, 0};
  }
  std::expected<std::size_t, platform::IoError> read_at(std::uint64_t offset, char* destination,
                                                        std::size_t capacity) override;

 private:
  const std::string content_;
  const std::uint64_t id_;
};

class MemoryFileSystem final : public platform::FileSystem {
 public:
  // What one write call does.
  struct WriteStep {
    // Slow: takes like Take, after a pause of 200 ms that holds up nothing
    // else.
    enum class Kind { Take, Interrupt, Fail, Slow } kind;
    std::size_t at_most = 0;  // for Take and Slow: bytes taken at most (0 takes none)
    std::optional<platform::IoError> error{};  // for Fail
  };

  MemoryFileSystem();

  // Adds a file, creating missing folders on its way.
  void add_file(std::string_view path, std::string content);
  void add_folder(std::string_view path);
  // An entry of another kind (a link, a FIFO), listed but never opened.
  void add_entry(std::string_view path, platform::EntryKind kind);
  // A link, listed as one and never read; the write phase follows it to
  // `target`, relative to its folder, where a file is written as the link's
  // (made there when missing). A target that begins with "../" or "/"
  // leads out of the folder.
  void add_link(std::string_view path, std::string target);
  // From now on the write phase finds names as a file system that ignores
  // letter case does: a name finds a file whose name differs only in case.
  void fold_case() { fold_case_ = true; }

  // The file stays in its folder's listing; reading it fails as if it had
  // been removed just before.
  void vanish_on_read(std::string_view path);
  // The entry stays what it was in its folder's listing; opening it, or
  // anything below it, finds `kind` in its place (a file or folder swapped
  // for a link, a FIFO, a folder, a file), as the OS then reports.
  void swap_after_listing(std::string_view path, platform::EntryKind kind);
  // Reading the file fails with `error`: every time, or the next `times`.
  void fail_read(std::string_view path, platform::IoError error,
                 std::size_t times = std::numeric_limits<std::size_t>::max());
  // Reading the file throws std::bad_alloc: an allocation that fails while
  // the file is in hand.
  void fail_allocation_on_read(std::string_view path);
  // Listing the folder throws std::bad_alloc after its first `entries`
  // entries.
  void fail_allocation_in_listing(std::string_view folder, std::size_t entries);
  // The folder's listing ends with `error` after its first `entries` entries.
  void fail_listing(std::string_view folder, std::size_t entries, platform::IoError error);
  // Creating the file fails with `error`; an existing file keeps its content.
  void fail_create(std::string_view path, platform::IoError error);
  // The write calls to the file follow `steps` in order; once they are used
  // up, every call takes all it is given.
  void script_writes(std::string_view path, std::vector<WriteStep> steps);
  // The disk holds `bytes` more bytes of writes; a write that does not fit
  // takes what fits, and the next one fails with "No space left on device".
  void limit_space(std::size_t bytes) { space_left_ = bytes; }

  // The file's content; nullopt when there is no such file.
  std::optional<std::string> content(std::string_view path) const;
  // Output files made and not yet closed.
  std::size_t open_files() const noexcept { return open_files_; }
  // Every create() and replace() call, in order, with its path.
  const std::vector<std::string>& created() const noexcept { return created_; }
  // What every create() call asked for a file another program holds.
  const std::vector<platform::WhenHeld>& creates_when_held() const noexcept {
    return creates_when_held_;
  }
  // What was done to output files, in order: "create PATH" for a file made
  // new, "cut PATH" for one cut to zero length, "write PATH" for each write
  // call, "close PATH".
  std::vector<std::string> events() const;
  // The identity under which a file added here is read.
  platform::FileIdentity identity(std::string_view path) const;

  std::expected<platform::EntryKind, platform::IoError> root_kind(
      const std::filesystem::path& root) override;
  std::expected<std::shared_ptr<platform::Tree>, platform::IoError> open_tree(
      const std::filesystem::path& root) override;
  bool exists(const std::filesystem::path& path) override;
  std::expected<std::unique_ptr<platform::OutputFile>, platform::IoError> create(
      const std::filesystem::path& path, platform::WhenHeld when_held) override;
  std::expected<std::unique_ptr<platform::OutputFolder>, platform::IoError> open_output_folder(
      const std::filesystem::path& folder) override;

 private:
  friend class MemoryOutputFile;
  friend class MemoryOutputFolder;
  friend class MemoryTree;
  struct Node {
    Node(platform::EntryKind node_kind, std::uint64_t node_id) : kind(node_kind), id(node_id) {}
    platform::EntryKind kind;
    std::uint64_t id;
    std::string content;
    std::vector<std::string> children;  // names, in listing order
    bool vanished = false;
    std::optional<platform::EntryKind> swapped;
    std::string link_target;  // for a link
    std::optional<platform::IoError> read_error;
    std::size_t read_errors_left = 0;
    bool allocation_fails = false;
    // After how many entries the listing fails, and with what (nullopt:
    // std::bad_alloc is thrown).
    std::optional<std::size_t> listing_fails_after;
    std::optional<platform::IoError> listing_error;
  };
  static std::string key(const std::filesystem::path& path);
  // The node at `below` the folder `root`, reached through folders that are
  // still folders; mutex_ held.
  std::expected<std::map<std::string, Node>::iterator, platform::IoError> find_below(
      const std::string& root, const std::filesystem::path& below);
  std::expected<std::unique_ptr<platform::Listing>, platform::IoError> open_listing(
      const std::string& root, const std::filesystem::path& below);
  std::expected<std::unique_ptr<platform::ReadableFile>, platform::IoError> open_file(
      const std::string& root, const std::filesystem::path& below);
  Node& add(std::string_view path, platform::EntryKind kind);
  // The node of `k` as the write phase finds it; mutex_ held.
  std::map<std::string, Node>::iterator find_as_written(const std::string& k);
  std::expected<platform::Written, platform::IoError> write_some(const std::string& path,
                                                                 std::string_view bytes);

  mutable std::mutex mutex_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, platform::IoError> create_errors_;
  std::map<std::string, std::deque<WriteStep>> write_scripts_;
  std::optional<std::size_t> space_left_;
  std::vector<std::string> created_;
  std::vector<platform::WhenHeld> creates_when_held_;
  std::vector<std::string> events_;
  std::uint64_t next_id_ = 1;
  bool fold_case_ = false;
  std::atomic<std::size_t> open_files_{0};
};

}  // namespace converter::testing
