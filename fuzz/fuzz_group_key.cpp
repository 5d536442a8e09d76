// GroupKey::from_line against the reference split, and the hash agreeing
// between the owned and the viewed key.
#include <cstdint>
#include <cstdlib>

#include "formats/sage/sage.hpp"
#include "support/reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace converter::formats::sage;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const GroupKey key = GroupKey::from_line(line);
  const auto fields = converter::reference::key_fields(line);
  if (key.mandantennummer != fields[0] || key.monat != fields[1] || key.jahr != fields[2]) {
    std::abort();
  }
  const GroupKeyView view = GroupKeyView::from_line(line);
  if (GroupKeyView(key) != view || GroupKeyHash()(key) != GroupKeyHash()(view)) std::abort();
  return 0;
}
