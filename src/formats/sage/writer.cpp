#include "formats/sage/writer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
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

// The first group, in map order, whose summary file name may not be used:
// refused, or already taken by an earlier group as the file system compares
// names. Nothing of the phase depends on the files, so this is known before
// the first file is written.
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
      return RefusedName{
          ordinal, name,
          platform::IoError::custom(platform::IoErrorKind::AlreadyExists,
                                    "summary file " + text::debug_quoted(name) +
                                        " was already written for another group in this run")};
    }
    ++ordinal;
  }
  return std::nullopt;
}

// Summary files written side by side, each by one writer, with everything a
// single writer going through the groups in map order would show: the log
// tells each file in map order; the first file, in map order, that cannot
// be created or written ends the phase with its error; files before it stay
// complete, and the files after it are as they were before the phase.
//
// So a writer replaces a file only once every file before it is through
// (its group is the head). Ahead of that it may only create a file where
// nothing is (create_new), which it removes again should an earlier file
// fail; where something is, it waits for its turn.
class Sequence {
 public:
  Sequence(platform::FileSystem& file_system, GroupClaims& claims,
           std::optional<RefusedName> refused)
      : file_system_(file_system), claims_(claims), refused_(std::move(refused)) {}

  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

  // Opens the file of group `ordinal` at `path`, which has `name`: the file,
  // or nullptr when the phase has ended (at this group's error, or at an
  // earlier one). `likely` is the writer's guess whether it is there, and
  // learns what it was. Throws std::bad_alloc.
  std::unique_ptr<platform::OutputFile> open(std::size_t ordinal, std::string_view name,
                                             const std::filesystem::path& path,
                                             platform::FileSystem::Likely& likely) {
    std::unique_lock lock(mutex_);
    if (stopped_) return nullptr;
    Slot& slot = slots_[ordinal];
    slot.name = name;
    slot.path = path;
    advance();
    if (head_ != ordinal) {
      lock.unlock();
      auto made = file_system_.create_new(path);
      lock.lock();
      if (made) {
        likely = platform::FileSystem::Likely::Absent;
        slot.tried = slot.speculative = true;
        return made;
      }
      // Most likely the file is there from an earlier run, and so are the
      // next ones: they are replaced one after another in their turn, which
      // one writer does best without handing over to another file by file.
      claims_.stop_helpers();
      turn_.wait(lock, [&] { return stopped_ || head_ == ordinal; });
    }
    if (stopped_) return nullptr;
    lock.unlock();
    auto replaced = file_system_.replace(path, likely);
    lock.lock();
    likely = replaced.existed ? platform::FileSystem::Likely::Present
                              : platform::FileSystem::Likely::Absent;
    slot.tried = true;
    slot.existed = replaced.existed;
    if (!replaced.file) slot.error = std::move(replaced.file.error());
    advance();
    return replaced.file ? std::move(*replaced.file) : nullptr;
  }

  // The file of group `ordinal` is written whole; its close may follow.
  // Throws std::bad_alloc.
  void done(std::size_t ordinal, std::size_t entries) {
    const std::lock_guard lock(mutex_);
    Slot& slot = slots_.at(ordinal);
    slot.done = true;
    slot.entries = entries;
    advance();
  }

  // Writing the file of group `ordinal` failed; it is closed. Throws
  // std::bad_alloc.
  void fail(std::size_t ordinal, platform::IoError error) {
    const std::lock_guard lock(mutex_);
    slots_.at(ordinal).error = std::move(error);
    advance();
  }

  // Something outside any one file failed: the phase ends at once.
  void fail_now(platform::IoError error) noexcept {
    const std::lock_guard lock(mutex_);
    stop(std::move(error));
  }

  // Once every writer has returned: the files made ahead of a failed one
  // removed, and the phase's outcome.
  std::expected<void, ConverterError> finish() {
    const std::lock_guard lock(mutex_);
    advance();  // a refused name may come first
    if (!stopped_) return {};
    for (const auto& [ordinal, slot] : slots_) {
      if (ordinal > head_ && slot.speculative) file_system_.remove_new(slot.path);
    }
    return std::unexpected(ConverterError::io_error(std::move(*error_)));
  }

 private:
  struct Slot {
    std::string name;
    std::filesystem::path path;
    bool told = false;         // "Writing to file" logged
    bool tried = false;        // created or replaced, or failed to
    bool existed = false;      // what replace() found
    bool speculative = false;  // made by create_new() before its turn
    bool done = false;
    std::size_t entries = 0;
    std::optional<platform::IoError> error;
  };

  // Logs what the groups from the head on have to tell, in order, and moves
  // the head past every group that is through. Ends the phase at the head's
  // error. mutex_ held.
  void advance() {
    while (!stopped_) {
      if (refused_ && head_ == refused_->ordinal) {
        log::info(LOG_TARGET, "Writing to file {}", refused_->name);
        stop(std::move(refused_->error));
        return;
      }
      const auto it = slots_.find(head_);
      if (it == slots_.end()) return;
      Slot& slot = it->second;
      if (!slot.told) {
        log::info(LOG_TARGET, "Writing to file {}", slot.name);
        slot.told = true;
      }
      if (!slot.tried) return;
      if (slot.existed) {
        log::info(LOG_TARGET, "    File already exists, overwriting it");
        slot.existed = false;
      }
      if (slot.error) {
        stop(std::move(*slot.error));
        return;
      }
      if (!slot.done) return;
      log::info(LOG_TARGET, "    Wrote {} entries", slot.entries);
      slots_.erase(it);
      ++head_;
      turn_.notify_all();
    }
  }

  // mutex_ held.
  void stop(platform::IoError error) noexcept {
    if (stopped_) return;
    stopped_.store(true, std::memory_order_relaxed);
    error_ = std::move(error);
    turn_.notify_all();
  }

  platform::FileSystem& file_system_;
  GroupClaims& claims_;
  std::mutex mutex_;
  std::condition_variable turn_;  // the head moved, or the phase ended
  // Guarded by mutex_.
  std::optional<RefusedName> refused_;
  std::map<std::size_t, Slot> slots_;       // of the groups begun and not yet passed
  std::size_t head_ = 0;                    // every group before it is through
  std::optional<platform::IoError> error_;  // what ended the phase
  // Set under mutex_; read without it by writers between their pieces.
  std::atomic<bool> stopped_{false};
};

// Closing a file that was cut to nothing and written anew makes the file
// system start writing it out, so that a crash soon after does not leave it
// empty. Replaced files are therefore closed on a thread of their own, off
// the path of the writer, which has to replace them one after another. A file is written whole when
// it is handed over, so nothing of the phase waits for its close; the phase
// ends only once every file is closed. The closer is woken for a batch of
// files, not for each; a file that finds it full, or finds none, is closed
// where it is.
class Closer {
 public:
  // With `threaded` false, or without a thread, every file is closed where
  // it is.
  explicit Closer(bool threaded) noexcept {
    if (!threaded) return;
    try {
      waiting_.reserve(CAPACITY);
      closing_.reserve(CAPACITY);
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      // No thread, or no room for its lists: files are closed where they are.
    }
  }
  ~Closer() { finish(); }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Closes `file`, now or soon.
  void close(std::unique_ptr<platform::OutputFile> file) noexcept {
    if (thread_.joinable()) {
      std::unique_lock lock(mutex_);
      if (waiting_.size() < CAPACITY) {
        waiting_.push_back(std::move(file));  // reserved: does not throw
        if (idle_ && waiting_.size() >= BATCH) {
          idle_ = false;
          lock.unlock();
          wake_.notify_one();
        }
        return;
      }
    }
    file.reset();
  }

  // Returns once every file handed over is closed.
  void finish() noexcept {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  // Files held open at most: few, so that no run comes nearer to the
  // process's limit of open files than by this many.
  static constexpr std::size_t CAPACITY = 64;
  static constexpr std::size_t BATCH = 16;

  void run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (waiting_.size() < BATCH && !finishing_) {
        idle_ = true;
        wake_.wait(lock, [&] { return !idle_ || finishing_; });
        idle_ = false;
      }
      if (waiting_.empty()) {
        if (finishing_) return;
        continue;
      }
      waiting_.swap(closing_);
      lock.unlock();
      closing_.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::vector<std::unique_ptr<platform::OutputFile>> waiting_;
  bool idle_ = false;  // waits for a batch
  bool finishing_ = false;
  // The closer thread's own.
  std::vector<std::unique_ptr<platform::OutputFile>> closing_;
  std::thread thread_;
};

// Whole lines are gathered into each write, so a failed write leaves the file
// holding a prefix of its content. Without memory for the gatherer's buffers
// (the texts may fill the address space), a smaller one on the stack serves.
constexpr std::size_t STACK_BUFFER_SIZE = std::size_t{64} << 10;

// One writer: the groups that `claims` hands it, one file after another.
void write_claimed(GroupClaims& claims, Sequence& sequence, Closer& closer,
                   const std::filesystem::path& folder, int buffers, bool helper) noexcept {
  try {
    char stack_buffer[STACK_BUFFER_SIZE];
    Gatherer gatherer(claims, stack_buffer, buffers, helper);
    std::string name;
    auto likely = platform::FileSystem::Likely::Absent;
    std::unique_ptr<platform::OutputFile> file;
    // Piece after piece, group after group, to the gatherer's end; the
    // gatherer fills the next buffers meanwhile.
    while (const auto piece = gatherer.next()) {
      if (sequence.stopped()) return;
      if (piece->first) {
        name.clear();
        append_summary_file_name(name, piece->group->key);
        file = sequence.open(piece->ordinal, name, folder / platform::path_from_utf8(name), likely);
        if (!file) return;
      }
      if (auto done = file->write_all(piece->bytes); !done) {
        file.reset();
        sequence.fail(piece->ordinal, std::move(done.error()));
        return;
      }
      if (piece->last) {
        sequence.done(piece->ordinal, piece->group->lines.size());
        if (likely == platform::FileSystem::Likely::Present) {
          closer.close(std::move(file));
        } else {
          file.reset();
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // A name, a path or a log line that cannot be had ends the phase like a
    // failed write.
    sequence.fail_now(platform::IoError::out_of_memory());
  } catch (const std::exception& error) {
    sequence.fail_now(platform::IoError::custom(platform::IoErrorKind::InvalidInput, error.what()));
  }
}

// Writers side by side, at most one per core: on this machine, writing a
// file into the page cache keeps a core busy, and a file is written by one
// thread at a time however many write to it.
constexpr unsigned WRITERS = 2;

std::expected<void, ConverterError> write_groups(const GroupMap& map,
                                                 platform::FileSystem& file_system,
                                                 const std::filesystem::path& folder) {
  log::info(LOG_TARGET, "#### Writing files:");
  if (map.empty()) {
    log::info(LOG_TARGET, "    No files written, no entries found");
    return {};
  }
  std::optional<RefusedName> refused = find_refused_name(map);
  GroupClaims claims(map, refused ? refused->ordinal : map.size());
  Sequence sequence(file_system, claims, std::move(refused));
  const unsigned writers = std::clamp(std::thread::hardware_concurrency(), 1u, WRITERS);
  // Alone, a writer has all the gatherer's buffers; side by side each has
  // fewer.
  const int buffers = writers > 1 ? 4 : Gatherer::BUFFERS;
  Closer closer(writers > 1);
  std::optional<std::jthread> second;
  if (writers > 1) {
    try {
      second.emplace([&] { write_claimed(claims, sequence, closer, folder, buffers, true); });
    } catch (const std::exception&) {
      // No second thread: one writer does it all.
    }
  }
  write_claimed(claims, sequence, closer, folder, buffers, false);
  second.reset();  // joins
  closer.finish();
  return sequence.finish();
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
