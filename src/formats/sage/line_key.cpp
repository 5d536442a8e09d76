#include "formats/sage/line_key.hpp"

#include <string_view>

#include "formats/sage/entry_lines.hpp"

namespace converter::formats::sage {

bool full_line_key(const char* s, const char* e, GroupKeyView& key, Prefix& prefix) noexcept {
  const std::string_view line(s, static_cast<std::size_t>(e - s));
  if (!is_entry_line(line)) return false;
  key = GroupKeyView::from_line(line);
  // The key's fields are the line's first bytes, joined by ";".
  prefix = Prefix{key.words(), s, static_cast<std::size_t>(key.jahr.data() + key.jahr.size() - s)};
  return true;
}

}  // namespace converter::formats::sage
