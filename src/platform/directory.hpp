// Making sure a folder exists, as the log folder must.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/io_error.hpp"

namespace converter::platform {

enum class DirectoryCheck { IsDirectory, NotADirectory };

// Makes sure the folder `path` exists (creating it and missing parents) and
// tells whether it is a directory.
std::expected<DirectoryCheck, IoError> ensure_directory(const std::filesystem::path& path);

}  // namespace converter::platform
