// read_sage_file on arbitrary bytes: afterwards the map is either exactly as
// before or holds exactly the file's lines appended to their groups.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "formats/sage/sage.hpp"
#include "support/memory_file_system.hpp"
#include "support/reference.hpp"

namespace {

using Snapshot = std::map<std::array<std::string, 3>, std::vector<std::string>>;

Snapshot snapshot(const converter::formats::sage::GroupMap& map) {
  Snapshot s;
  for (const auto& [key, lines] : map) {
    auto& out =
        s[{std::string(key.mandantennummer), std::string(key.monat), std::string(key.jahr)}];
    for (const std::string_view line : lines) out.emplace_back(line);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace converter::formats::sage;
  converter::testing::MemoryFileSystem fs;
  fs.add_file("input.txt", std::string(reinterpret_cast<const char*>(data), size));
  // Lines already in the map, which the file's lines must follow.
  fs.add_file("before.txt", "1;1;2024;earlier\n12;3;2024;x\n");
  GroupMap map;
  if (!read_sage_file(fs, "before.txt", map)) std::abort();
  const Snapshot before = snapshot(map);

  const auto result = read_sage_file(fs, "input.txt", map);
  const Snapshot after = snapshot(map);
  if (!result) {
    if (after != before) std::abort();
    return 0;
  }
  Snapshot expected = before;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : converter::reference::cut_lines(text)) {
    expected[converter::reference::key_fields(line)].push_back(line);
  }
  if (after != expected) std::abort();
  return 0;
}
