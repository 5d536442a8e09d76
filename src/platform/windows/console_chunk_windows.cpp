#include "platform/windows/console_chunk.hpp"

namespace converter::platform::windows {

std::size_t console_chunk(std::wstring_view rest, std::size_t most) noexcept {
  if (rest.size() <= most) return rest.size();
  std::size_t n = most;
  // A high surrogate at the end belongs with the low one after it.
  if (n > 1 && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;
  return n;
}

}  // namespace converter::platform::windows
