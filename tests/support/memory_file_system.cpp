/*
 * Keeps a file system in memory for tests: paths map to nodes, and faults set beforehand come out
 * when something is listed, read or written. Trees, output folders and output files are thin
 * handles that call back into the one MemoryFileSystem, so it must outlive them; a listing holds
 * its own entries instead. Opening and writing take the mutex, but the functions that add entries
 * or set faults do not, so a test must finish its setup before other threads use the file system.
 * Writes, closes and replaced files go into one event list, in the order they happen.
 */
#include "support/memory_file_system.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace converter::testing {

using platform::EntryKind;
using platform::IoError;

class MemoryOutputFile final : public platform::OutputFile {
 public:
  // Runs while create or replace holds the mutex, so it takes no lock itself.
  MemoryOutputFile(MemoryFileSystem& file_system, std::string path)
      : file_system_(file_system), path_(std::move(path)) {
    ++file_system_.open_files_;
  }
  // The close event comes from destruction, so its place among the events shows when the owner let
  // the file go.
  ~MemoryOutputFile() override {
    --file_system_.open_files_;
    const std::lock_guard lock(file_system_.mutex_);
    file_system_.events_.push_back("close " + path_);
  }
  MemoryOutputFile(const MemoryOutputFile&) = delete;
  MemoryOutputFile& operator=(const MemoryOutputFile&) = delete;
  std::expected<platform::Written, IoError> write_some(std::string_view bytes) override {
    return file_system_.write_some(path_, bytes);
  }

 private:
  MemoryFileSystem& file_system_;
  // A key of the node map, not a pointer to the node: each write looks the node up again.
  std::string path_;
};

namespace {

// Hands out a copy of the folder's entries taken when it was opened; files added later do not
// appear in it.
class MemoryListing final : public platform::Listing {
 public:
  MemoryListing(std::vector<platform::Listed> entries, std::optional<std::size_t> fails_after,
                std::optional<IoError> error)
      : entries_(std::move(entries)), fails_after_(fails_after), error_(std::move(error)) {}
  std::expected<std::optional<platform::Listed>, IoError> next() override {
    // The failure is tested before the end of the list: with three entries, a limit of 3 fails
    // where the end would be reported, and a limit of 4 is never met. The position does not move,
    // so a further call fails again.
    if (fails_after_ && next_ == *fails_after_) {
      // No error given means that the listing runs out of memory.
      if (!error_) throw std::bad_alloc();
      return std::unexpected(*error_);
    }
    if (next_ == entries_.size()) return std::nullopt;
    return entries_[next_++];
  }

 private:
  std::vector<platform::Listed> entries_;
  std::optional<std::size_t> fails_after_;
  std::optional<IoError> error_;
  std::size_t next_ = 0;
};

// The folder part of a key: "a/b.txt" gives "a", and a bare "b.txt" gives ".", the key of the root
// node.
std::string parent_of(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? "." : key.substr(0, slash);
}

std::string name_of(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

MemoryFileSystem::MemoryFileSystem() { nodes_.emplace(".", Node(EntryKind::Folder, 0)); }

// Brings the spellings of one path to one key, so that lookups agree: "./a/../b/" becomes "b", and
// an empty path becomes ".". Links are not consulted, since the path is changed as text only.
std::string MemoryFileSystem::key(const std::filesystem::path& path) {
  std::string k = path.lexically_normal().generic_string();
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k.empty() ? "." : k;
}

// Finds or makes the node. An existing one comes back as it is, with its own kind even if another
// was asked for, so a caller that cares must check the kind. Callers keep the reference across
// later insertions, which a std::map allows.
MemoryFileSystem::Node& MemoryFileSystem::add(std::string_view path, EntryKind kind) {
  const std::string k = key(std::filesystem::path(path));
  if (auto it = nodes_.find(k); it != nodes_.end()) return it->second;
  const std::string parent = parent_of(k);
  // The parent must be in the map before the child is entered in its list; missing folders are
  // made one by one up to one that exists.
  if (nodes_.find(parent) == nodes_.end()) add(parent, EntryKind::Folder);
  // Listings give the names in this order, the order of adding, not sorted.
  nodes_.at(parent).children.push_back(name_of(k));
  return nodes_.emplace(k, Node(kind, next_id_++)).first->second;
}

void MemoryFileSystem::add_file(std::string_view path, std::string content) {
  add(path, EntryKind::File).content = std::move(content);
}

void MemoryFileSystem::add_folder(std::string_view path) { add(path, EntryKind::Folder); }

void MemoryFileSystem::add_entry(std::string_view path, EntryKind kind) { add(path, kind); }

void MemoryFileSystem::add_link(std::string_view path, std::string target) {
  add(path, EntryKind::Link).link_target = std::move(target);
}

// The exact key wins; only with fold_case_ set is a key that differs in letter case accepted, the
// first one in map order. The key found may then be spelled differently from k, so callers must go
// on with the iterator's key.
std::map<std::string, MemoryFileSystem::Node>::iterator MemoryFileSystem::find_as_written(
    const std::string& k) {
  const auto exact = nodes_.find(k);
  if (exact != nodes_.end() || !fold_case_) return exact;
  auto folded = [](std::string text) {
    // std::tolower is undefined for negative values, which a plain char above 0x7F may have.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string wanted = folded(k);
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if (folded(it->first) == wanted) return it;
  }
  return nodes_.end();
}

// The node stays in the map and in listings, but opening it gives ENOENT and exists says no. Like
// the other setters that use at(), this throws when the path was not added first.
void MemoryFileSystem::vanish_on_read(std::string_view path) {
  nodes_.at(key(std::filesystem::path(path))).vanished = true;
}

// Listings go on reporting the old kind while opening sees the new one, as if the entry had been
// replaced between the two.
void MemoryFileSystem::swap_after_listing(std::string_view path, EntryKind kind) {
  nodes_.at(key(std::filesystem::path(path))).swapped = kind;
}

// The next `times` opens fail, then the file opens normally; the largest size_t value means that
// it fails without end.
void MemoryFileSystem::fail_read(std::string_view path, IoError error, std::size_t times) {
  Node& node = nodes_.at(key(std::filesystem::path(path)));
  node.read_error = std::move(error);
  node.read_errors_left = times;
}

void MemoryFileSystem::fail_allocation_on_read(std::string_view path) {
  nodes_.at(key(std::filesystem::path(path))).allocation_fails = true;
}

void MemoryFileSystem::fail_allocation_in_listing(std::string_view folder, std::size_t entries) {
  nodes_.at(key(std::filesystem::path(folder))).listing_fails_after = entries;
}

void MemoryFileSystem::fail_listing(std::string_view folder, std::size_t entries, IoError error) {
  Node& node = nodes_.at(key(std::filesystem::path(folder)));
  node.listing_fails_after = entries;
  node.listing_error = std::move(error);
}

// Kept by path and not on a node, so creating a file that does not exist yet can be made to fail.
void MemoryFileSystem::fail_create(std::string_view path, IoError error) {
  create_errors_.insert_or_assign(key(std::filesystem::path(path)), std::move(error));
}

// Replaces any steps left from before. Each write takes one step, and once they are used up writes
// are accepted whole again.
void MemoryFileSystem::script_writes(std::string_view path, std::vector<WriteStep> steps) {
  write_scripts_[key(std::filesystem::path(path))].assign(steps.begin(), steps.end());
}

std::optional<std::string> MemoryFileSystem::content(std::string_view path) const {
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(key(std::filesystem::path(path)));
  if (it == nodes_.end() || it->second.kind != EntryKind::File) return std::nullopt;
  return it->second.content;
}

std::expected<EntryKind, IoError> MemoryFileSystem::root_kind(const std::filesystem::path& root) {
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(key(root));
  if (it == nodes_.end()) return std::unexpected(IoError::from_os(ENOENT));
  return it->second.kind;
}

std::expected<std::size_t, IoError> MemoryFile::read_at(std::uint64_t offset, char* destination,
                                                        std::size_t capacity) {
  // Comes before the subtraction below, which would wrap around for an offset past the end. With
  // 10 bytes, offset 8 and capacity 4, the next line gives 2.
  if (offset >= content_.size()) return 0;
  const std::size_t n = std::min<std::size_t>(capacity, content_.size() - offset);
  std::memcpy(destination, content_.data() + offset, n);
  return n;
}

class MemoryTree final : public platform::Tree {
 public:
  MemoryTree(MemoryFileSystem& file_system, std::string root)
      : file_system_(file_system), root_(std::move(root)) {}
  std::expected<std::unique_ptr<platform::Listing>, IoError> open_listing(
      const std::filesystem::path& below) override {
    return file_system_.open_listing(root_, below);
  }
  std::expected<std::unique_ptr<platform::ReadableFile>, IoError> open_file(
      const std::filesystem::path& below) override {
    return file_system_.open_file(root_, below);
  }

 private:
  MemoryFileSystem& file_system_;
  std::string root_;
};

std::expected<std::shared_ptr<platform::Tree>, IoError> MemoryFileSystem::open_tree(
    const std::filesystem::path& root) {
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(key(root));
  if (it == nodes_.end()) return std::unexpected(IoError::from_os(ENOENT));
  if (it->second.kind != EntryKind::Folder) return std::unexpected(IoError::from_os(ENOTDIR));
  return std::make_shared<MemoryTree>(*this, it->first);
}

// Walks from root one name at a time; the caller must hold the mutex, and root must be a key that
// exists, as open_tree made sure. The kind of the last entry is left to the caller to judge. An
// empty path gives root itself.
std::expected<std::map<std::string, MemoryFileSystem::Node>::iterator, IoError>
MemoryFileSystem::find_below(const std::string& root, const std::filesystem::path& below) {
  std::string k = root;
  auto it = nodes_.find(k);
  for (const auto& name : below) {
    // Each folder on the way is opened without following a link.
    const Node& folder = it->second;
    const EntryKind kind = folder.swapped.value_or(folder.kind);
    if (kind == EntryKind::Link) return std::unexpected(IoError::from_os(ELOOP));
    if (kind != EntryKind::Folder) return std::unexpected(IoError::from_os(ENOTDIR));
    // Keys below the root folder carry no "./": from ".", the path "a/b.txt" is looked up as "a",
    // then as "a/b.txt".
    k = k == "." ? name.generic_string() : k + "/" + name.generic_string();
    it = nodes_.find(k);
    if (it == nodes_.end()) return std::unexpected(IoError::from_os(ENOENT));
  }
  return it;
}

std::expected<std::unique_ptr<platform::Listing>, IoError> MemoryFileSystem::open_listing(
    const std::string& root, const std::filesystem::path& below) {
  const std::lock_guard lock(mutex_);
  const auto found = find_below(root, below);
  if (!found) return std::unexpected(found.error());
  const auto it = *found;
  const EntryKind kind = it->second.swapped.value_or(it->second.kind);
  if (kind == EntryKind::Link) return std::unexpected(IoError::from_os(ELOOP));
  if (kind != EntryKind::Folder) return std::unexpected(IoError::from_os(ENOTDIR));
  std::vector<platform::Listed> entries;
  for (const std::string& name : it->second.children) {
    const std::string child = it->first == "." ? name : it->first + "/" + name;
    const Node& node = nodes_.at(child);
    // Takes node.kind and not the swapped kind, which is what lets a later open disagree with the
    // listing. The identity has the same form as in replace, so a listed file can be recognised
    // when it is about to be overwritten.
    entries.push_back(
        {std::filesystem::path(name).native(), node.kind, platform::FileIdentity{1, node.id, 0}});
  }
  // A listing fault does not stop the opening; it shows only as the entries are read.
  return std::make_unique<MemoryListing>(std::move(entries), it->second.listing_fails_after,
                                         it->second.listing_error);
}

std::expected<std::unique_ptr<platform::ReadableFile>, IoError> MemoryFileSystem::open_file(
    const std::string& root, const std::filesystem::path& below) {
  const std::lock_guard lock(mutex_);
  const auto found = find_below(root, below);
  if (!found) {
    // A link in place of a folder on the way is reported like a link in place of the file itself.
    if (found.error().os_code() == ELOOP) return std::unexpected(IoError::not_a_regular_file());
    return std::unexpected(found.error());
  }
  const auto it = *found;
  if (it->second.vanished) return std::unexpected(IoError::from_os(ENOENT));
  if (it->second.read_error && it->second.read_errors_left > 0) {
    // The largest value is not counted down, so that failure never wears off.
    if (it->second.read_errors_left != std::numeric_limits<std::size_t>::max()) {
      --it->second.read_errors_left;
    }
    return std::unexpected(*it->second.read_error);
  }
  if (it->second.allocation_fails) throw std::bad_alloc();
  // Any swapped kind is refused here, whatever it is.
  if (it->second.kind != EntryKind::File || it->second.swapped) {
    return std::unexpected(IoError::not_a_regular_file());
  }
  return std::make_unique<MemoryFile>(it->second.content, it->second.id);
}

bool MemoryFileSystem::exists(const std::filesystem::path& path) {
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(key(path));
  return it != nodes_.end() && !it->second.vanished;
}

std::expected<std::unique_ptr<platform::OutputFile>, IoError> MemoryFileSystem::create(
    const std::filesystem::path& path, platform::WhenHeld when_held) {
  const std::lock_guard lock(mutex_);
  const std::string k = key(path);
  // Noted before the checks, so failed attempts are recorded too.
  created_.push_back(k);
  creates_when_held_.push_back(when_held);
  // Checked before add, which would otherwise make the missing folder.
  if (nodes_.find(parent_of(k)) == nodes_.end()) return std::unexpected(IoError::from_os(ENOENT));
  if (auto it = create_errors_.find(k); it != create_errors_.end()) {
    return std::unexpected(it->second);
  }
  Node& node = add(k, EntryKind::File);
  if (node.kind == EntryKind::Folder) return std::unexpected(IoError::from_os(EISDIR));
  node.content.clear();
  node.vanished = false;
  return std::make_unique<MemoryOutputFile>(*this, k);
}

class MemoryOutputFolder final : public platform::OutputFolder {
 public:
  MemoryOutputFolder(MemoryFileSystem& file_system, std::filesystem::path folder)
      : file_system_(file_system), folder_(std::move(folder)) {}

  // Follows links to the entry that would be written, lets check refuse it, and only then empties
  // it. The mutex is held throughout, also while check runs.
  Replaced replace(std::string_view name, const Check& check) override {
    MemoryFileSystem& fs = file_system_;
    const std::lock_guard lock(fs.mutex_);
    std::string k = MemoryFileSystem::key(folder_ / std::filesystem::path(name));
    fs.created_.push_back(k);
    auto it = fs.find_as_written(k);
    for (int hops = 0; it != fs.nodes_.end() && it->second.kind == EntryKind::Link; ++hops) {
      // Forty links are followed and a forty-first is refused, which also ends a link that leads
      // to itself.
      if (hops == 40) return {false, std::unexpected(IoError::from_os(ELOOP))};
      const std::string& target = it->second.link_target;
      if (target.starts_with("../") || target.starts_with('/')) {
        // The check is asked first, so its own error takes precedence; without one the link is
        // still refused.
        auto refused = check(platform::Found{std::nullopt, true});
        return {true, std::unexpected(refused ? std::move(*refused) : IoError::leads_outside())};
      }
      // A link's target counts from the folder that holds the link: "out/s.txt" leading to "d.dat"
      // gives "out/d.dat".
      k = MemoryFileSystem::key(std::filesystem::path(parent_of(it->first)) / target);
      it = fs.find_as_written(k);
    }
    // Goes on with the stored spelling, so a name that matched only by case reuses that entry
    // instead of adding a second one.
    if (it != fs.nodes_.end()) k = it->first;
    const bool existed = it != fs.nodes_.end() && !it->second.vanished;
    if (fs.nodes_.find(parent_of(k)) == fs.nodes_.end()) {
      return {existed, std::unexpected(IoError::from_os(ENOENT))};
    }
    if (auto error = fs.create_errors_.find(k); error != fs.create_errors_.end()) {
      return {existed, std::unexpected(error->second)};
    }
    if (existed && it->second.kind == EntryKind::Folder) {
      return {true, std::unexpected(IoError::from_os(EISDIR))};
    }
    if (existed) {
      // Must come before the content is cleared: a refused file keeps its bytes. A new file has no
      // identity yet and is not checked.
      if (auto refused = check(platform::Found{platform::FileIdentity{1, it->second.id, 0}})) {
        return {true, std::unexpected(std::move(*refused))};
      }
    }
    MemoryFileSystem::Node& node = fs.add(k, EntryKind::File);
    node.content.clear();
    node.vanished = false;
    fs.events_.push_back((existed ? "cut " : "create ") + k);
    return {existed, std::make_unique<MemoryOutputFile>(fs, k),
            platform::FileIdentity{1, node.id, 0}};
  }

 private:
  MemoryFileSystem& file_system_;
  std::filesystem::path folder_;
};

std::expected<std::unique_ptr<platform::OutputFolder>, IoError>
MemoryFileSystem::open_output_folder(const std::filesystem::path& folder) {
  const std::lock_guard lock(mutex_);
  const auto it = nodes_.find(key(folder));
  if (it == nodes_.end()) return std::unexpected(IoError::from_os(ENOENT));
  if (it->second.kind != EntryKind::Folder) return std::unexpected(IoError::from_os(ENOTDIR));
  return std::make_unique<MemoryOutputFolder>(*this, folder);
}

std::vector<std::string> MemoryFileSystem::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

platform::FileIdentity MemoryFileSystem::identity(std::string_view path) const {
  const std::lock_guard lock(mutex_);
  return {1, nodes_.at(key(std::filesystem::path(path))).id, 0};
}

// Applies the next scripted step, if there is one, then the space limit, and appends what is left.
// The result may be shorter than the input, so the caller must write the rest itself.
std::expected<platform::Written, IoError> MemoryFileSystem::write_some(const std::string& path,
                                                                       std::string_view bytes) {
  std::unique_lock lock(mutex_);
  std::size_t take = bytes.size();
  if (auto script = write_scripts_.find(path);
      script != write_scripts_.end() && !script->second.empty()) {
    // A copy, because pop_front destroys the original.
    const WriteStep step = script->second.front();
    script->second.pop_front();
    switch (step.kind) {
      case WriteStep::Kind::Interrupt: return platform::Written{0, true};
      case WriteStep::Kind::Fail: return std::unexpected(*step.error);
      case WriteStep::Kind::Slow:
        // The lock is released during the sleep so that other threads can use the file system
        // while this write is stuck.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lock.lock();
        [[fallthrough]];
      case WriteStep::Kind::Take: take = std::min(take, step.at_most); break;
    }
  }
  // Interrupted and scripted failing writes returned above and leave no event; a write that finds
  // no space does leave one.
  events_.push_back("write " + path);
  Node& node = nodes_.at(path);
  if (space_left_) {
    // With 10 bytes left, a write of 16 takes 10 and the next one fails with ENOSPC; an empty
    // write still succeeds.
    if (*space_left_ == 0 && take > 0) return std::unexpected(IoError::from_os(ENOSPC));
    take = std::min(take, *space_left_);
    *space_left_ -= take;
  }
  node.content.append(bytes.substr(0, take));
  return platform::Written{take, false};
}

}  // namespace converter::testing
