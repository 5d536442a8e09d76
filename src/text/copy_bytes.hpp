// A copy of a short run of bytes (a line, mostly 60 to 200 bytes) inline:
// called once per line, where a call into the C library's memcpy costs
// about as much as the copy itself.
#pragma once

#include <cstddef>
#include <cstring>

namespace converter::text {

// Copies `n` bytes from `from` to `to` (which must not overlap), reading
// and writing no byte outside the two ranges.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
  if (n >= 16) {
    if (n > 512) {
      std::memcpy(to, from, n);
      return;
    }
    // 16 bytes at a time, the last 16 overlapping those before.
    const std::size_t last = n - 16;
    for (std::size_t i = 0; i < last; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + last, from + last, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

}  // namespace converter::text
