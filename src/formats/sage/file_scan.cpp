#include "formats/sage/file_scan.hpp"

#include <bit>
#include <cstring>
#include <new>

#include "formats/sage/block_builder.hpp"
#include "formats/sage/line_key.hpp"
#include "text/byte_kernels.hpp"
#include "text/utf8_scan_check.hpp"

namespace converter::formats::sage {
namespace {

using text::WINDOW;

// The one pass: the text a window at a time, its lines cut at the window's
// line feeds and handed to the block builder, its bytes >= 0x80 to the
// UTF-8 check.
class Scanner {
 public:
  // Throws std::bad_alloc.
  Scanner(std::string_view text, char* writable, std::size_t span, platform::TextArena* arena,
          FileScan& out)
      : begin_(text.data()),
        end_(text.data() + text.size()),
        out_(out),
        utf8_(text),
        blocks_(text, writable, span, arena, out),
        line_start_(begin_) {}

  // Throws std::bad_alloc.
  void run() {
    const char* p = begin_;
    for (; end_ - p >= static_cast<std::ptrdiff_t>(WINDOW); p += WINDOW) {
      if (!window(p, p)) return;
    }
    if (p < end_) {
      // The last bytes, through a copy padded with NUL bytes (neither a
      // line feed nor >= 0x80).
      char last[WINDOW] = {};
      std::memcpy(last, p, static_cast<std::size_t>(end_ - p));
      if (!window(p, last)) return;
    }
    // A last line without a line feed keeps a carriage return at its end.
    if (line_start_ < end_ && !line(line_start_, end_)) {
      out_.outcome = FileScan::Outcome::InvalidLine;
      return;
    }
    blocks_.finish();
  }

 private:
  // The window of the text at `p`, whose bytes are read from `bytes` (the
  // text, or a padded copy of its end); false when the scan is over (the
  // text is not UTF-8, or a line failed and the rest has been checked).
  [[gnu::always_inline]] bool window(const char* p, const char* bytes) {
    const text::WindowMasks m = text::kernels::window_masks(bytes);
    if (m.high != 0 && !utf8_.window(p, bytes, m.high)) return not_utf8();
    for (std::uint64_t feeds = m.feeds; feeds != 0; feeds &= feeds - 1) {
      const char* feed = p + std::countr_zero(feeds);
      const char* stop = feed > line_start_ && feed[-1] == '\r' ? feed - 1 : feed;
      const bool passed = line(line_start_, stop);
      line_start_ = feed + 1;
      if (!passed) {
        // No more lines are taken; the rest must still be UTF-8.
        if (!utf8_.rest_after(p)) return not_utf8();
        out_.outcome = FileScan::Outcome::InvalidLine;
        return false;
      }
    }
    return true;
  }

  bool not_utf8() noexcept {
    out_.outcome = FileScan::Outcome::NotUtf8;
    out_.invalid_line = {};
    return false;
  }

  // Takes the line [s, e); false when it is not an entry line.
  [[gnu::always_inline]] bool line(const char* s, const char* e) {
    GroupKeyView key;
    Prefix prefix;
    if (!line_key(s, e, end_, key, prefix)) {
      out_.invalid_line = std::string_view(s, static_cast<std::size_t>(e - s));
      return false;
    }
    blocks_.add(s, e, prefix, key);
    return true;
  }

  const char* const begin_;
  const char* const end_;
  FileScan& out_;
  text::Utf8ScanCheck utf8_;
  BlockBuilder blocks_;
  const char* line_start_;
};

}  // namespace

namespace {

FileScan scan(std::string_view text, char* writable, std::size_t span,
              platform::TextArena* arena) noexcept {
  FileScan out;
  try {
    Scanner(text, writable, span, arena, out).run();
  } catch (const std::bad_alloc&) {
    out = FileScan{};
    out.outcome = FileScan::Outcome::OutOfMemory;
  }
  if (out.outcome != FileScan::Outcome::Valid) {
    out.blocks.clear();
    out.groups.clear();
    out.line_count = 0;
  }
  return out;
}

}  // namespace

FileScan scan_file(std::string_view text, std::size_t span) noexcept {
  return scan(text, nullptr, span, nullptr);
}

FileScan scan_file(std::string_view text, platform::TextArena& arena, std::size_t span) noexcept {
  return scan(text, nullptr, span, &arena);
}

FileScan scan_and_reorder(std::span<char> text, platform::TextArena& arena,
                          std::size_t span) noexcept {
  return scan({text.data(), text.size()}, text.data(), span, &arena);
}

}  // namespace converter::formats::sage
