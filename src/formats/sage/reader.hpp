// The Sage reader: one input file read, scanned, and added to the GroupMap,
// all of it or nothing.
#pragma once

#include <expected>
#include <filesystem>

#include "formats/error.hpp"
#include "formats/sage/group_map.hpp"
#include "platform/file_system.hpp"

namespace converter::formats::sage {

// The file at `path` (its folder opened as the tree) read, scanned and added
// to `map` as input_file.hpp says: for tests and tools. An InvalidLine error
// owns its line.
std::expected<void, ConverterError> read_sage_file(platform::FileSystem& file_system,
                                                   const std::filesystem::path& path,
                                                   GroupMap& map);

}  // namespace converter::formats::sage
