#include "formats/sage/file_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "formats/sage/block_groups.hpp"
#include "formats/sage/entry_lines.hpp"
#include "text/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace converter::formats::sage {
namespace {

// The text is read 64 bytes at a time: a mask of its line feeds and one of
// its bytes >= 0x80 (which only then are checked as UTF-8).
constexpr std::size_t WINDOW = 64;

struct Masks {
  std::uint64_t feeds;
  std::uint64_t high;
};

Masks masks_of(const char* p) noexcept {
  Masks m{0, 0};
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto feeds = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed)));
    const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(v));
    m.feeds |= std::uint64_t{feeds} << (16 * i);
    m.high |= std::uint64_t{high} << (16 * i);
  }
#else
  for (std::size_t i = 0; i < WINDOW; ++i) {
    m.feeds |= std::uint64_t{p[i] == '\n'} << i;
    m.high |= std::uint64_t{static_cast<unsigned char>(p[i]) >= 0x80} << i;
  }
#endif
  return m;
}

// Where in the 64 bytes at `p` the lead bytes of two-byte characters stand
// (0xC2 to 0xDF), and the continuation bytes (0x80 to 0xBF).
Masks two_byte_masks(const char* p) noexcept {
  Masks m{0, 0};  // feeds: the leads, high: the continuations
#if defined(__SSE2__)
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i lead = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xC1))),
                                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xE0))));
    const __m128i continuation = _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xC0)));
    m.feeds |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(lead))} << (16 * i);
    m.high |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(continuation))}
              << (16 * i);
  }
#else
  for (std::size_t i = 0; i < WINDOW; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    m.feeds |= std::uint64_t{c >= 0xC2 && c <= 0xDF} << i;
    m.high |= std::uint64_t{c >= 0x80 && c <= 0xBF} << i;
  }
#endif
  return m;
}

// What a scan builds before its block is ordered by group; kept by each
// thread from file to file, so that its memory is touched once.
struct Scratch {
  std::vector<LineRef> lines;
  std::vector<std::uint32_t> groups;  // each line's group in the block
  std::vector<std::uint32_t> next;    // where each group's next line goes
  BlockGroups table;
};

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t span, ScannedFile& out) noexcept
      : begin_(text.data()),
        end_(text.data() + text.size()),
        span_(span),
        out_(out),
        scratch_(scratch()),
        line_start_(begin_),
        block_base_(begin_),
        checked_to_(begin_) {}

  // Throws std::bad_alloc.
  void run() {
    scratch_.lines.clear();
    scratch_.groups.clear();
    scratch_.table.clear();
    const char* p = begin_;
    for (; end_ - p >= static_cast<std::ptrdiff_t>(WINDOW); p += WINDOW) {
      if (!window(p, p)) return;
    }
    if (p < end_) {
      // The last few bytes, through a copy padded with NUL bytes (neither
      // a line feed nor >= 0x80).
      char last[WINDOW] = {};
      std::memcpy(last, p, static_cast<std::size_t>(end_ - p));
      if (!window(p, last)) return;
    }
    // A last line without a line feed keeps a carriage return at its end.
    if (line_start_ < end_ && !line(line_start_, end_)) {
      out_.outcome = ScannedFile::Outcome::InvalidLine;
      return;
    }
    close_block();
  }

 private:
  static Scratch& scratch() noexcept {
    thread_local Scratch s;
    return s;
  }

  // The window of the text at `p`, whose bytes are read from `bytes` (the
  // text, or a padded copy of its end); false when the scan is over (the
  // text is not UTF-8, or a line failed and the rest has been checked).
  bool window(const char* p, const char* bytes) {
    const Masks m = masks_of(bytes);
    if (m.high != 0 && !two_byte_characters(p, bytes, m.high) && !utf8(p, m.high)) {
      return not_utf8();
    }
    for (std::uint64_t feeds = m.feeds; feeds != 0; feeds &= feeds - 1) {
      const char* feed = p + std::countr_zero(feeds);
      const char* stop = feed > line_start_ && feed[-1] == '\r' ? feed - 1 : feed;
      const bool passed = line(line_start_, stop);
      line_start_ = feed + 1;
      if (!passed) {
        // No more lines are taken; the rest must still be UTF-8.
        const char* rest = std::min(std::max(checked_to_, p + WINDOW), end_);
        if (!text::is_valid_utf8({rest, static_cast<std::size_t>(end_ - rest)})) {
          return not_utf8();
        }
        out_.outcome = ScannedFile::Outcome::InvalidLine;
        return false;
      }
    }
    return true;
  }

  bool not_utf8() noexcept {
    out_.outcome = ScannedFile::Outcome::NotUtf8;
    out_.invalid_line = {};
    return false;
  }

  // True when the bytes >= 0x80 of the window at `p` (not yet checked) are
  // exactly two-byte characters, the usual case, checked all at once; a
  // character may end in the next window. False says nothing: the bytes
  // are then checked one run at a time.
  bool two_byte_characters(const char* p, const char* bytes, std::uint64_t high) noexcept {
    const auto done = static_cast<std::size_t>(std::max(checked_to_, p) - p);
    if (done >= WINDOW) return true;
    const std::uint64_t unchecked = ~std::uint64_t{0} << done;
    const Masks m = two_byte_masks(bytes);
    const std::uint64_t leads = m.feeds & unchecked;
    const std::uint64_t continuations = m.high & unchecked;
    // Every byte a lead or a continuation, and every continuation right
    // after a lead; a lead in the last byte takes the next window's first.
    if ((leads | continuations) != (high & unchecked) || (leads << 1) != continuations)
      return false;
    if ((leads >> 63) != 0) {
      if (end_ - p <= static_cast<std::ptrdiff_t>(WINDOW) ||
          (static_cast<unsigned char>(p[WINDOW]) & 0xC0) != 0x80) {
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
  bool utf8(const char* p, std::uint64_t high) noexcept {
    while (high != 0) {
      const char* at = p + std::countr_zero(high);
      if (at >= checked_to_) {
        const auto* u = reinterpret_cast<const unsigned char*>(at);
        if (end_ - at >= 3 && u[0] >= 0xC2 && u[0] <= 0xDF && (u[1] & 0xC0) == 0x80 &&
            u[2] < 0x80) {
          checked_to_ = at + 2;  // a lone two-byte character, as most are
        } else {
          const std::size_t run =
              text::valid_non_ascii_run({at, static_cast<std::size_t>(end_ - at)});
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

  // Takes the line [s, e); false when it is not an entry line.
  bool line(const char* s, const char* e) {
    GroupKeyView key;
    Prefix prefix;
    if (!quick_key(s, e, end_, key, prefix)) {
      const std::string_view whole(s, static_cast<std::size_t>(e - s));
      if (!is_entry_line(whole)) {
        out_.invalid_line = whole;
        return false;
      }
      key = GroupKeyView::from_line(whole);
      // The key's fields are the line's first bytes, joined by ";".
      const auto size = static_cast<std::size_t>(key.jahr.data() + key.jahr.size() - s);
      prefix = Prefix{key.words(), s,
                      static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xFFFFFFFF))};
    }
    if (static_cast<std::size_t>(s - block_base_) >= span_) {
      close_block();
      block_base_ = s;
    }
    scratch_.groups.push_back(scratch_.table.of(prefix, key));
    const auto length = static_cast<std::size_t>(e - s);
    scratch_.lines.push_back(
        LineRef{static_cast<std::uint32_t>(s - block_base_),
                length < LONG_LINE ? static_cast<std::uint32_t>(length) : LONG_LINE});
    return true;
  }

  // The block's lines, ordered by group, into the result.
  void close_block() {
    const std::size_t count = scratch_.lines.size();
    if (count == 0) return;
    const BlockGroups& table = scratch_.table;
    LineBlock block{block_base_, end_, std::make_unique_for_overwrite<LineRef[]>(count), count};
    const auto number = static_cast<std::uint32_t>(out_.blocks.size());
    out_.blocks.reserve(out_.blocks.size() + 1);
    out_.groups.reserve(out_.groups.size() + table.size());
    const std::size_t groups = out_.groups.size();
    for (std::size_t g = 0; g < table.size(); ++g) {
      out_.groups.push_back(FileGroup{table.key(g), table.words(g), number, 0, 0});
    }
    FileGroup* group = out_.groups.data() + groups;
    if (table.size() == 1) {
      group->count = static_cast<std::uint32_t>(count);
      std::memcpy(block.lines.get(), scratch_.lines.data(), count * sizeof(LineRef));
    } else {
      for (const std::uint32_t g : scratch_.groups) ++group[g].count;
      auto& next = scratch_.next;
      next.resize(table.size());
      std::uint32_t first = 0;
      for (std::size_t g = 0; g < table.size(); ++g) {
        group[g].first = next[g] = first;
        first += group[g].count;
      }
      for (std::size_t i = 0; i < count; ++i) {
        block.lines[next[scratch_.groups[i]]++] = scratch_.lines[i];
      }
    }
    out_.blocks.push_back(std::move(block));
    out_.line_count += count;
    scratch_.lines.clear();
    scratch_.groups.clear();
    scratch_.table.clear();
  }

  const char* const begin_;
  const char* const end_;
  const std::size_t span_;
  ScannedFile& out_;
  Scratch& scratch_;
  const char* line_start_;
  const char* block_base_;
  const char* checked_to_;  // bytes before it are known to be UTF-8
};

}  // namespace

ScannedFile scan_file(std::string_view text, std::size_t span) noexcept {
  ScannedFile out;
  try {
    Scanner(text, span, out).run();
  } catch (const std::bad_alloc&) {
    out = ScannedFile{};
    out.outcome = ScannedFile::Outcome::OutOfMemory;
  }
  if (out.outcome != ScannedFile::Outcome::Valid) {
    out.blocks.clear();
    out.groups.clear();
    out.line_count = 0;
  }
  return out;
}

}  // namespace converter::formats::sage
