// Every form of each byte kernel on the same bytes, against the plain
// definitions: each window of the input (the last one padded), the ASCII
// skip from each of the first places, the key masks at every place; and the
// quick key at every line start.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/kernel_forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace converter;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string padded = text;
  padded.resize((size / text::WINDOW + 1) * text::WINDOW, '\0');
  for (const auto& form : reference::kernel_forms()) {
    for (std::size_t at = 0; at < size; at += text::WINDOW) {
      const char* window = padded.data() + at;
      if (form.window_masks(window) != reference::window_masks(window)) std::abort();
      if (form.two_byte_masks(window) != reference::two_byte_masks(window)) std::abort();
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t from = 0; from <= size && from <= 2 * text::WINDOW; ++from) {
      if (form.skip_ascii(bytes, from, size) != reference::skip_ascii(bytes, from, size)) {
        std::abort();
      }
    }
    for (std::size_t at = 0; at + text::KEY_BYTES <= size; ++at) {
      const char* p = text.data() + at;
      if (form.key_masks(p) != reference::key_masks(p)) std::abort();
      const auto count = static_cast<unsigned>(at % (text::KEY_BYTES + 1));
      if (form.leading_words(p, count) != reference::leading_words(p, count)) std::abort();
    }
  }
  for (std::size_t start = 0; start < size;) {
    const std::size_t feed = text.find('\n', start);
    const std::string_view rest = std::string_view(text).substr(start);
    const std::size_t line_end = feed == std::string::npos ? rest.size() : feed - start;
    if (reference::found_quick_key(rest, line_end) != reference::quick_key(rest, line_end)) {
      std::abort();
    }
    start = feed == std::string::npos ? size : feed + 1;
  }
  return 0;
}
