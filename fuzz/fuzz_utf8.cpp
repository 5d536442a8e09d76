// The fast UTF-8 check against the reference decoder; the lossy conversion
// always yields valid UTF-8.
#include <cstdint>
#include <cstdlib>

#include "support/reference.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = converter::text::is_valid_utf8(bytes);
  if (valid != converter::reference::valid_utf8(bytes)) std::abort();
  const std::string lossy = converter::text::to_lossy_utf8(bytes);
  if (!converter::reference::valid_utf8(lossy)) std::abort();
  if (valid && lossy != bytes) std::abort();
  (void)converter::text::debug_quoted(bytes);
  return 0;
}
