// Line cutting and the entry-line scanner against the references.
#include <cstdint>
#include <cstdlib>

#include "formats/sage/sage.hpp"
#include "support/reference.hpp"

// Walks the cursor and the reference's list of lines in step, and aborts at the first line that
// differs or that the two entry-line tests judge differently.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;  // the reference engine recurses per character
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto expected = converter::reference::cut_lines(text);
  converter::formats::sage::LineCursor cursor(text);
  std::string_view line;
  std::size_t i = 0;
  while (cursor.next(line)) {
    if (i >= expected.size() || line != expected[i]) std::abort();
    if (converter::formats::sage::is_entry_line(line) !=
        converter::reference::is_entry_line(expected[i])) {
      std::abort();
    }
    ++i;
  }
  // The loop catches surplus lines from the cursor; this catches a cursor that stopped early.
  if (i != expected.size()) std::abort();
  return 0;
}
