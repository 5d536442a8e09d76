/*
 * Converts text between UTF-16 and UTF-8: surrogate pairs are joined by hand in one direction,
 * while the other repairs the bytes first and then lets MultiByteToWideChar widen them.
 */
#include <algorithm>

#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"
#include "text/utf8.hpp"

namespace converter::platform::windows {

std::string to_utf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char32_t unit = wide[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra increment then
      // steps over the low half.
      text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      text::append_utf8(out, U'\uFFFD');
    } else {
      text::append_utf8(out, unit);
    }
  }
  return out;
}

std::wstring to_wide(std::string_view utf8) {
  const std::string valid = text::to_lossy_utf8(utf8);
  // MultiByteToWideChar rejects a source length of zero, so empty text returns before it.
  if (valid.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), int(valid.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), int(valid.size()), out.data(), n);
  return out;
}

}  // namespace converter::platform::windows
