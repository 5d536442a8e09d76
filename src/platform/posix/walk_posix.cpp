#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/walk.hpp"
#include "text/utf8.hpp"

namespace converter::platform {
namespace {

struct Listed {
  std::string name;
  EntryKind kind;
};

EntryKind kind_from_mode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// Kind of a listed entry without following links; the listing's type where
// the file system gives one, else lstat.
EntryKind kind_of(DIR* dir, const dirent* e) noexcept {
  switch (e->d_type) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Folder;
    case DT_LNK: return EntryKind::Link;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return EntryKind::Other;
      }
      return kind_from_mode(st.st_mode);
    }
    default: return EntryKind::Other;
  }
}

bool is_dot_or_dot_dot(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// One folder being walked: an open listing, or, once it had to be closed to
// keep within the limit, the rest of its entries held in memory.
struct Frame {
  std::string path;
  std::size_t depth = 0;
  DIR* dir = nullptr;
  std::vector<Listed> rest;
  std::size_t rest_index = 0;

  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() {
    if (dir != nullptr) ::closedir(dir);
  }

  enum class Step { Entry, End, Error };

  // Takes the next entry into `out`.
  Step take(Listed& out, int& error) {
    if (dir == nullptr) {
      if (rest_index == rest.size()) return Step::End;
      out = std::move(rest[rest_index++]);
      return Step::Entry;
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        error = errno;
        return error != 0 ? Step::Error : Step::End;
      }
      if (is_dot_or_dot_dot(e->d_name)) continue;
      out.name = e->d_name;
      out.kind = kind_of(dir, e);
      return Step::Entry;
    }
  }

  // Reads the rest of the listing into memory and closes it. A read error
  // ends the listing there, as it would have ended the walk of this folder.
  void drain() {
    Listed item;
    int error = 0;
    while (take(item, error) == Step::Entry) rest.push_back(std::move(item));
    rest_index = 0;
    ::closedir(dir);
    dir = nullptr;
  }
};

}  // namespace

struct Walker::State {
  std::string root;
  bool started = false;
  bool descend_pending = false;
  std::string descend_path;
  std::size_t descend_depth = 0;
  std::vector<std::unique_ptr<Frame>> stack;

  std::size_t open_count() const noexcept {
    std::size_t n = 0;
    for (const auto& f : stack) n += f->dir != nullptr ? 1 : 0;
    return n;
  }

  // Opens the listing of the folder that was yielded last.
  std::expected<void, IoError> open_pending() {
    descend_pending = false;
    if (open_count() >= MAX_OPEN_LISTINGS) {
      for (auto& f : stack) {
        if (f->dir != nullptr) {
          f->drain();
          break;
        }
      }
    }
    DIR* dir = ::opendir(descend_path.c_str());
    if (dir == nullptr) return std::unexpected(IoError::last_os_error());
    auto frame = std::make_unique<Frame>();
    frame->path = std::move(descend_path);
    frame->depth = descend_depth;
    frame->dir = dir;
    stack.push_back(std::move(frame));
    return {};
  }
};

Walker::Walker(std::filesystem::path root) : state_(std::make_unique<State>()) {
  state_->root = root.native();
}
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;
Walker::~Walker() = default;

std::size_t Walker::open_listings() const noexcept { return state_->open_count(); }

std::optional<std::expected<WalkEntry, IoError>> Walker::next() {
  State& s = *state_;
  if (!s.started) {
    s.started = true;
    struct stat st {};
    // A root that is a link is followed.
    if (::stat(s.root.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
    WalkEntry entry{s.root, text::to_lossy_utf8(std::filesystem::path(s.root).filename().native()),
                    kind_from_mode(st.st_mode), 0};
    if (entry.kind == EntryKind::Folder) {
      s.descend_pending = true;
      s.descend_path = s.root;
      s.descend_depth = 1;
    }
    return entry;
  }
  if (s.descend_pending) {
    if (auto opened = s.open_pending(); !opened) return std::unexpected(opened.error());
  }
  while (!s.stack.empty()) {
    Frame& top = *s.stack.back();
    Listed item;
    int error = 0;
    switch (top.take(item, error)) {
      case Frame::Step::End: s.stack.pop_back(); continue;
      case Frame::Step::Error: s.stack.pop_back(); return std::unexpected(IoError::from_os(error));
      case Frame::Step::Entry: break;
    }
    std::string path = top.path;
    if (path.empty() || path.back() != '/') path += '/';
    path += item.name;
    WalkEntry entry{std::filesystem::path(path), text::to_lossy_utf8(item.name), item.kind,
                    top.depth};
    if (item.kind == EntryKind::Folder) {
      s.descend_pending = true;
      s.descend_path = std::move(path);
      s.descend_depth = top.depth + 1;
    }
    return entry;
  }
  return std::nullopt;
}

}  // namespace converter::platform
