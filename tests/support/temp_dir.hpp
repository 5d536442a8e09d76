// A fresh folder per test, removed when the test passed and kept (with its
// path printed) when it failed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace converter::testing {

class TempDir {
 public:
  TempDir();
  // A fresh folder below `base` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return path_; }
  // Writes `content` to `relative`, creating missing folders.
  void write(const std::filesystem::path& relative, std::string_view content) const;
  std::string read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

// Runs the body with the working directory set to `dir`, then goes back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd();

 private:
  std::filesystem::path previous_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace converter::testing
