// Adding a text that is already in memory to a map, as the read phase adds
// a file it has read: for the benchmarks.
#pragma once

#include <cstdlib>
#include <string_view>

#include "formats/sage/file_scan.hpp"
#include "formats/sage/group_map.hpp"

namespace converter::bench {

// Scans `text` and adds its lines to `map`; the number of lines. The text
// must pass the check and stay in place as long as the map.
inline std::size_t add_text(formats::sage::GroupMap& map, std::string_view text) {
  auto scan = formats::sage::scan_file(text);
  if (scan.outcome != formats::sage::FileScan::Outcome::Valid) std::abort();
  auto added = map.add(std::move(scan));
  if (!added) std::abort();
  return *added;
}

}  // namespace converter::bench
