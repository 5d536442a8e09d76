// The operating system's FileSystem. Its members are defined once per OS:
// the tree and its listings in tree_<os>.cpp, files for writing in
// files_<os>.cpp. Internal to the platform layer; everyone else reaches it
// through os_file_system().
#pragma once

#include "platform/file_system.hpp"

namespace converter::platform {

class OsFileSystem final : public FileSystem {
 public:
  std::expected<EntryKind, IoError> root_kind(const std::filesystem::path& root) override;
  std::expected<std::shared_ptr<Tree>, IoError> open_tree(
      const std::filesystem::path& root) override;
  bool exists(const std::filesystem::path& path) override;
  std::expected<std::unique_ptr<OutputFile>, IoError> create(const std::filesystem::path& path,
                                                             WhenHeld when_held) override;
  std::expected<std::unique_ptr<OutputFolder>, IoError> open_output_folder(
      const std::filesystem::path& folder) override;
};

}  // namespace converter::platform
