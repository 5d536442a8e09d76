// The scan of a file against the plain definitions (UTF-8, line cutting,
// the entry-line test, the keys), in one block and in blocks as small as
// the first byte says, and reordered in place in such blocks; on short
// texts, the entry-line test against the regular expression too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/sage/entry_lines.hpp"
#include "formats/sage/file_scan.hpp"
#include "support/reference.hpp"
#include "support/reference_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace converter;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const reference::Scan expected = reference::scan(text);
  const std::size_t small_span = size > 0 ? 1 + data[0] : 1;
  for (const std::size_t span : {formats::sage::LineBlock::BLOCK_SPAN, small_span}) {
    if (reference::found(formats::sage::scan_file(text, span)) != expected) std::abort();
  }
  std::string reordered(text);
  platform::TextArena arena;
  if (reference::found(formats::sage::scan_and_reorder(reordered, arena, small_span)) != expected) {
    std::abort();
  }
  if (size <= 512) {  // the reference engine recurses per character
    for (const std::string& line : reference::cut_lines(text)) {
      if (formats::sage::is_entry_line(line) != reference::is_entry_line(line)) std::abort();
    }
  }
  return 0;
}
