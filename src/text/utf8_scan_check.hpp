// The UTF-8 check of a text as a scanner meets it, one window of WINDOW
// bytes at a time: only the windows that hold bytes >= 0x80 are looked at,
// and those whose non-ASCII bytes are all two-byte characters (most, in
// German texts) are checked at once. The rules are utf8_rules'.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/byte_kernels.hpp"
#include "text/utf8.hpp"
#include "text/utf8_rules.hpp"

namespace converter::text {

class Utf8ScanCheck {
 public:
  // `text` must outlive the object; its windows are checked in order.
  explicit Utf8ScanCheck(std::string_view text) noexcept
      : end_(text.data() + text.size()), checked_to_(text.data()) {}

  // True when the bytes >= 0x80 (`high`, not 0) of the window at `p` begin
  // well-formed sequences; one may reach into the windows after it, whose
  // bytes it takes are then checked too. The window's bytes are read from
  // `bytes`: the text at `p`, or a copy of the text's last bytes padded
  // with NUL bytes.
  [[gnu::always_inline]] bool window(const char* p, const char* bytes,
                                     std::uint64_t high) noexcept {
    return two_byte_characters(p, bytes, high) || runs(p, high);
  }

  // True when the text after the window at `p` is UTF-8, the bytes that
  // windows before checked left out.
  bool rest_after(const char* p) const noexcept {
    const char* rest = std::min(std::max(checked_to_, p + WINDOW), end_);
    return is_valid_utf8({rest, static_cast<std::size_t>(end_ - rest)});
  }

 private:
  // True when the unchecked bytes >= 0x80 of the window at `p` are exactly
  // two-byte characters, checked all at once; a character may end in the
  // next window. False says nothing: the bytes are then checked one run at
  // a time.
  bool two_byte_characters(const char* p, const char* bytes, std::uint64_t high) noexcept {
    const auto done = static_cast<std::size_t>(std::max(checked_to_, p) - p);
    if (done >= WINDOW) return true;
    const std::uint64_t unchecked = ~std::uint64_t{0} << done;
    const TwoByteMasks m = kernels::two_byte_masks(bytes);
    const std::uint64_t leads = m.leads & unchecked;
    const std::uint64_t continuations = m.continuations & unchecked;
    // Every byte a lead or a continuation, and every continuation right
    // after a lead; a lead in the last byte takes the next window's first.
    if ((leads | continuations) != (high & unchecked) || (leads << 1) != continuations) {
      return false;
    }
    if ((leads >> (WINDOW - 1)) != 0) {
      if (end_ - p <= static_cast<std::ptrdiff_t>(WINDOW) ||
          !utf8_rules::is_continuation(static_cast<unsigned char>(p[WINDOW]))) {
        return false;
      }
      checked_to_ = p + WINDOW + 1;
    } else {
      checked_to_ = p + WINDOW;
    }
    return true;
  }

  // Checks the runs of bytes >= 0x80 that start in the window at `p`; a run
  // may reach into the windows after it.
  bool runs(const char* p, std::uint64_t high) noexcept {
    while (high != 0) {
      const char* at = p + std::countr_zero(high);
      if (at >= checked_to_) {
        const auto* u = reinterpret_cast<const unsigned char*>(at);
        if (end_ - at >= 3 && utf8_rules::is_two_byte_lead(u[0]) &&
            utf8_rules::is_continuation(u[1]) && utf8_rules::is_ascii(u[2])) {
          checked_to_ = at + 2;  // a lone two-byte character, as most are
        } else {
          const std::size_t run = valid_non_ascii_run({at, static_cast<std::size_t>(end_ - at)});
          if (run == std::string_view::npos) return false;
          checked_to_ = at + run;
        }
      }
      const auto done = static_cast<std::size_t>(checked_to_ - p);
      if (done >= WINDOW) break;
      high &= ~std::uint64_t{0} << done;
    }
    return true;
  }

  const char* const end_;
  const char* checked_to_;  // the bytes before it are known to be UTF-8
};

}  // namespace converter::text
