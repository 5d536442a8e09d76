#include "formats/sage/reader.hpp"

#include "formats/sage/input_file.hpp"

namespace converter::formats::sage {

std::expected<void, ConverterError> read_sage_file(platform::FileSystem& file_system,
                                                   const std::filesystem::path& path,
                                                   GroupMap& map) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  auto tree = file_system.open_tree(folder);
  InputFile file = tree ? read_and_scan(**tree, path.filename(), map.arena())
                        : InputFile::failed(std::move(tree.error()));
  auto added = add_scanned(file, map);
  if (added) return added;
  // The line of an InvalidLine error lies in the room that goes now.
  return std::unexpected(added.error().owned());
}

}  // namespace converter::formats::sage
