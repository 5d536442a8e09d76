#include "support/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace converter::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "kavo-test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Removes `root` and everything below it, one folder at a time through
// descriptors, so that no path grows beyond one name and trees deeper than a
// path may reach go too. Folders get their rights back on the way. Gives up
// (leaving the rest) at a folder that cannot be removed.
void remove_tree(const std::filesystem::path& root) {
  std::vector<std::string> entered;  // the folders below root, outermost first
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  for (;;) {
    ::fchmod(fd, 0700);
    std::string folder;
    if (DIR* listing = ::fdopendir(::dup(fd))) {
      while (const dirent* e = ::readdir(listing)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          folder = name;
          break;
        }
        ::unlinkat(fd, name.c_str(), 0);
      }
      ::closedir(listing);
    }
    if (!folder.empty()) {
      const int inner =
          ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0) break;
      ::close(fd);
      fd = inner;
      entered.push_back(folder);
      continue;
    }
    if (entered.empty()) {
      ::close(fd);
      fd = -1;
      ::rmdir(root.c_str());
      break;
    }
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    if (fd < 0 || ::unlinkat(fd, entered.back().c_str(), AT_REMOVEDIR) != 0) break;
    entered.pop_back();
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

TempDir::~TempDir() {
  if (::testing::Test::HasFailure()) {
    std::cerr << "kept test folder " << path_ << "\n";
    return;
  }
  remove_tree(path_);
}

void TempDir::write(const std::filesystem::path& relative, std::string_view content) const {
  const auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), std::streamsize(content.size()));
  if (!out) throw std::runtime_error("cannot write " + full.string());
}

std::string TempDir::read(const std::filesystem::path& relative) const {
  return read_file(path_ / relative);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace converter::testing
