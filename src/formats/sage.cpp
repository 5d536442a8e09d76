/*
 * Reads text files of ";"-separated entry lines, groups the lines by their first three fields and
 * writes one summary file per group. read_sage_file() loads a text into the map's arena, has
 * check_text() test it whole, and only then lets add_text() record where each line starts. Lines
 * are never copied into their groups: a LineList holds packed offsets, and its iterator cuts each
 * line out of the arena text again when write_summary_files() walks the map. The texts must
 * therefore stay in place for as long as the map is used. A text that fails at any step leaves no
 * lines behind.
 */
#include "formats/sage.hpp"

#include <cstring>
#include <new>
#include <random>
#include <unordered_set>

#include "log/log.hpp"
#include "text/utf8.hpp"

namespace converter::formats::sage {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// SipHash-1-3 over a stream of bytes, with a 128-bit key.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Tops up a partly filled tail first, then takes whole words straight from the input, then
  // leaves up to seven bytes in the tail. On a little-endian machine the memcpy yields the same
  // word as eight push_tail() calls, so the hash does not depend on how the input is split between
  // calls.
  void update(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    length_ += n;
    while (n > 0 && tail_bytes_ != 0) {
      push_tail(*p++);
      --n;
    }
    while (n >= 8) {
      std::uint64_t m;
      std::memcpy(&m, p, 8);
      compress(m);
      p += 8;
      n -= 8;
    }
    while (n > 0) {
      push_tail(*p++);
      --n;
    }
  }

  void update_byte(unsigned char b) noexcept {
    ++length_;
    push_tail(b);
  }

  // Folds the last zero to seven bytes in with the length's low byte on top; the tail never
  // reaches that top byte. Key fields "12", "3", "2024" make nine bytes with their separators:
  // "12;3;202" was compressed as one word, and b is 0x0900000000000034, the length 9 and the "4".
  // This changes the state, so call it once, last.
  std::uint64_t finish() noexcept {
    const std::uint64_t b = (std::uint64_t(length_ & 0xFF) << 56) | tail_;
    compress(b);
    v2_ ^= 0xFF;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // `b` must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
  static std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

  void round() noexcept {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  // One round per word, against three in finish(): the 1 and the 3 of SipHash-1-3.
  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  // Packs bytes lowest first. The OR relies on the unfilled bytes being zero, hence the reset
  // after each full word.
  void push_tail(unsigned char b) noexcept {
    tail_ |= std::uint64_t(b) << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned tail_bytes_ = 0;
  std::uint64_t length_ = 0;
};

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// The key is drawn on the first call, and the language makes that initialisation thread-safe. It
// must stay the same afterwards, or groups already in a table could no longer be found.
const HashKey& process_hash_key() {
  static const HashKey key = [] {
    std::random_device device;
    auto word = [&device] { return (std::uint64_t(device()) << 32) | device(); };
    return HashKey{word(), word()};
  }();
  return key;
}

// The fields never hold ";", so joining them with it keeps them apart.
std::size_t hash_fields(const GroupKeyView& key) noexcept {
  const HashKey& k = process_hash_key();
  SipHasher h(k.k0, k.k1);
  h.update(key.mandantennummer);
  h.update_byte(';');
  h.update(key.monat);
  h.update_byte(';');
  h.update(key.jahr);
  return static_cast<std::size_t>(h.finish());
}

}  // namespace

bool is_entry_line(std::string_view line) noexcept {
  const char* const b = line.data();
  const std::size_t n = line.size();
  // The shortest stretch that matches is "d;d;dddd;" (nine characters); its
  // first ";" stands at index 1 or later, and 7 more characters follow it.
  if (n < 9) return false;
  std::size_t i = 1;
  while (i + 7 < n) {
    // The search stops 7 characters before the end, so a hit leaves index i + 7 valid and the
    // digit tests below need no bounds checks of their own. In "1;2;2024;" (n = 9) only index 1 is
    // searched; then j goes to 2 and 3, and the last ";" is at j + 5 = 8.
    const void* hit = std::memchr(b + i, ';', n - 7 - i);
    if (hit == nullptr) return false;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - b);
    if (is_digit(b[i - 1])) {
      // One or two digits, then ";".
      std::size_t j = i + 1;
      if (is_digit(b[j])) {
        ++j;
        if (is_digit(b[j])) ++j;
        // j < n holds: at most two digits, and i + 7 < n.
        if (b[j] == ';' && j + 5 < n && is_digit(b[j + 1]) && is_digit(b[j + 2]) &&
            is_digit(b[j + 3]) && is_digit(b[j + 4]) && b[j + 5] == ';') {
          return true;
        }
      }
    }
    // Only this ";" is ruled out; the next may still start a match. "1;2;3;2024;" fails at index 1
    // and matches at index 3.
    ++i;
  }
  return false;
}

// The line is a view into the text, which add_text() needs to work out its position. Empty lines
// in the middle are returned too: "a\r\n\nb" gives "a", "" and "b". When the result is false,
// `line` is left as it was.
bool LineCursor::next(std::string_view& line) noexcept {
  if (rest_.empty()) return false;
  const void* hit = std::memchr(rest_.data(), '\n', rest_.size());
  if (hit == nullptr) {
    line = rest_;
    rest_ = {};
    return true;
  }
  const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(hit) - rest_.data());
  line = rest_.substr(0, length);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest_.remove_prefix(length + 1);
  return true;
}

TextCheck check_text(std::string_view text) noexcept {
  // Blocks of whole lines, small enough to stay in the cache between the
  // two checks.
  constexpr std::size_t BLOCK = std::size_t{64} << 10;
  std::string_view invalid;
  bool found_invalid = false;
  while (!text.empty()) {
    std::size_t end = text.size();
    if (end > BLOCK) {
      // The last line feed within the first 64 KiB ends the block. A line longer than that takes
      // the block on to its own line feed, or to the end of the text if there is none.
      std::size_t feed = text.rfind('\n', BLOCK - 1);
      if (feed == std::string_view::npos) feed = text.find('\n', BLOCK);  // a long line
      if (feed != std::string_view::npos) end = feed + 1;
    }
    const std::string_view block = text.substr(0, end);
    if (!text::is_valid_utf8(block)) return {TextCheck::Outcome::NotUtf8, {}};
    // After the first bad line only the UTF-8 check goes on, because invalid bytes further down
    // must still win over it.
    if (!found_invalid) {
      LineCursor cursor(block);
      std::string_view line;
      while (cursor.next(line)) {
        if (!is_entry_line(line)) {
          invalid = line;
          found_invalid = true;
          break;
        }
      }
    }
    text.remove_prefix(end);
  }
  if (found_invalid) return {TextCheck::Outcome::InvalidLine, invalid};
  return {TextCheck::Outcome::Valid, {}};
}

// Takes the first three fields wherever the entry pattern matched, so they need not be numbers:
// "abc;1;2;2024;x" passes is_entry_line() and gives "abc", "1" and "2". If a ";" is missing, the
// rest of the line becomes that field and later ones stay empty.
GroupKeyView GroupKeyView::from_line(std::string_view line) noexcept {
  GroupKeyView key;
  std::string_view* fields[] = {&key.mandantennummer, &key.monat, &key.jahr};
  for (std::string_view* field : fields) {
    const std::size_t end = line.find(';');
    *field = line.substr(0, end);
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return key;
}

GroupKey GroupKey::from_line(std::string_view line) {
  const GroupKeyView v = GroupKeyView::from_line(line);
  return {std::string(v.mandantennummer), std::string(v.monat), std::string(v.jahr)};
}

std::string GroupKey::display() const {
  return "Mandantennummer: " + mandantennummer + "; Monat: " + monat + "; Jahr: " + jahr;
}

// Goes through the view so that an owned key and a view of equal fields hash alike; the lookup by
// view in add_text() depends on it.
std::size_t GroupKeyHash::operator()(const GroupKey& key) const {
  return hash_fields(GroupKeyEqual::view(key));
}

std::size_t GroupKeyHash::operator()(const GroupKeyView& key) const { return hash_fields(key); }

const LineList* GroupMap::find(const GroupKey& key) const {
  const auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

// Push, iteration and restore() each work out block sizes from the block's number alone, so all
// three rely on this one formula.
std::size_t LineList::block_capacity(std::size_t block) noexcept {
  // 16, 32, 64, ... up to 16384 words (64 KiB) a block.
  return std::size_t{16} << std::min<std::size_t>(block, 10);
}

// The counters move only after the new block is in place, so an allocation that throws leaves them
// matching the blocks.
void LineList::push_word(std::uint32_t word) {
  if (blocks_.empty() || tail_ == block_capacity(blocks_.size() - 1)) {
    blocks_.push_back(
        std::make_unique_for_overwrite<std::uint32_t[]>(block_capacity(blocks_.size())));
    tail_ = 0;
  }
  blocks_.back()[tail_++] = word;
  ++words_;
}

// A new list starts with NO_SEGMENT, so its first line always writes a mark. Offsets 0 and 40 in
// segment 0, then 0 in segment 1, are stored as MARK, 0, 0, 40, MARK, 1, 0.
void LineList::push_back(std::uint32_t segment, std::uint32_t offset) {
  if (segment != last_segment_) {
    push_word(SEGMENT_MARK);
    push_word(segment);
    last_segment_ = segment;
  }
  push_word(offset);
  ++size_;
}

// Recomputes how many blocks the old word count needs and drops the others. For 20 words: blocks
// of 16 and 32 are kept, before_last is 16 and tail_ becomes 4. Shrinking allocates nothing, so
// this can run while memory is short.
void LineList::restore() noexcept {
  std::size_t blocks = 0;
  std::size_t before_last = 0;
  std::size_t capacity = 0;
  while (capacity < words_before_text_) {
    before_last = capacity;
    capacity += block_capacity(blocks++);
  }
  blocks_.resize(blocks);
  size_ = size_before_text_;
  words_ = words_before_text_;
  tail_ = words_ - before_last;
  last_segment_ = segment_before_text_;
}

// The iterator is already settled on the first line when returned. An empty list gives a default
// iterator, which equals end() because only the remaining line count is compared.
LineList::Iterator LineList::begin() const noexcept {
  Iterator it;
  if (size_ == 0) return it;
  it.list_ = this;
  it.remaining_ = size_;
  it.settle();
  return it;
}

// May step past the last block after the final word; that is harmless, as operator++ reads on only
// while lines remain.
std::uint32_t LineList::Iterator::take() noexcept {
  const std::uint32_t word = list_->blocks_[block_][index_];
  if (++index_ == block_capacity(block_)) {
    ++block_;
    index_ = 0;
  }
  return word;
}

// Offsets are below 2^31, so a word equal to SEGMENT_MARK cannot be an offset. The word after a
// mark is taken unchecked as the segment number.
void LineList::Iterator::settle() noexcept {
  std::uint32_t word = take();
  while (word == SEGMENT_MARK) {
    segment_ = take();
    word = take();
  }
  offset_ = word;
}

// Finds the line's end again by the same rules as LineCursor::next(), including that a carriage
// return is dropped only before a line feed. The search runs to the end of the whole text, since a
// line may start in one segment and end in the next.
std::string_view LineList::Iterator::operator*() const noexcept {
  const Segment& segment = (*list_->segments_)[segment_];
  const char* start = segment.begin + offset_;
  const std::size_t left = static_cast<std::size_t>(segment.end - start);
  const void* feed = std::memchr(start, '\n', left);
  if (feed == nullptr) return {start, left};
  std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
  if (length > 0 && start[length - 1] == '\r') --length;
  return {start, length};
}

LineList::Iterator& LineList::Iterator::operator++() noexcept {
  if (--remaining_ == 0) return *this = Iterator();
  settle();
  return *this;
}

std::expected<std::size_t, platform::IoError> add_text(GroupMap& map, std::string_view text) {
  if (text.empty()) return 0;
  // Starts at 1, so a new list's mark of 0 never matches. The number is not taken back on failure,
  // so marks left in restored lists cannot match a later text.
  const std::uint64_t mark = ++map.texts_added_;
  // Lists this text adds to, each once, to put them back on failure.
  std::vector<LineList*> touched;
  const std::size_t segments_before = map.segments_.size();
  std::size_t added = 0;
  try {
    // Offsets stay below 2^31, clear of the segment mark.
    constexpr std::size_t SEGMENT_SPAN = std::size_t{1} << 31;
    const std::size_t first_segment = segments_before;
    // Segment numbers must fit in 32 bits and stay below NO_SEGMENT. The throw takes the same way
    // out as a real allocation failure.
    if (first_segment + text.size() / SEGMENT_SPAN + 1 >= LineList::NO_SEGMENT) {
      throw std::bad_alloc();
    }
    // A text of 5 GiB gets three segments, starting at 0, 2 and 4 GiB, each ending at the end of
    // the text.
    for (std::size_t start = 0; start < text.size(); start += SEGMENT_SPAN) {
      map.segments_.push_back(Segment{text.data() + start, text.data() + text.size()});
    }

    LineCursor cursor(text);
    std::string_view line;
    LineList* current = nullptr;
    GroupKeyView current_key;
    while (cursor.next(line)) {
      const GroupKeyView key = GroupKeyView::from_line(line);
      // Neighbouring lines of one group skip the hash lookup. Keeping `current` across insertions
      // is sound because an unordered_map does not move its elements when it grows.
      if (current == nullptr || !(key == current_key)) {
        auto it = map.table_.find(key);
        if (it == map.table_.end()) {
          it = map.table_
                   .emplace(GroupKey{std::string(key.mandantennummer), std::string(key.monat),
                                     std::string(key.jahr)},
                            LineList(&map.segments_))
                   .first;
        }
        current = &it->second;
        current_key = key;
        // Saves the list's state once per text, before its first new line; saving again later
        // would make restore() keep part of a failed text.
        if (current->text_mark_ != mark) {
          touched.push_back(current);  // first, so that a failure leaves the list unmarked
          current->text_mark_ = mark;
          current->size_before_text_ = current->size_;
          current->words_before_text_ = current->words_;
          current->segment_before_text_ = current->last_segment_;
        }
      }
      const auto position = static_cast<std::size_t>(line.data() - text.data());
      // Position 2^31 + 5 becomes the second segment of this text, offset 5.
      current->push_back(static_cast<std::uint32_t>(first_segment + position / SEGMENT_SPAN),
                         static_cast<std::uint32_t>(position % SEGMENT_SPAN));
      ++added;
    }
  } catch (const std::bad_alloc&) {
    for (LineList* list : touched) list->restore();
    // Every group from earlier texts holds at least one line, so the lists that are empty now were
    // created by this text.
    for (auto it = map.table_.begin(); it != map.table_.end();) {
      it = it->second.empty() ? map.table_.erase(it) : std::next(it);
    }
    map.segments_.resize(segments_before);
    return std::unexpected(platform::IoError::out_of_memory());
  }
  return added;
}

std::expected<void, ConverterError> read_sage_file(const std::filesystem::path& path,
                                                   GroupMap& map) {
  // Only I/O errors are logged here; an invalid line is returned to the caller without a log
  // entry.
  auto report = [](platform::IoError error) {
    log::warn(LOG_TARGET, "    Error while reading file, skipping it: {}", error.display());
    return std::unexpected(ConverterError::io_error(std::move(error)));
  };

  platform::TextArena& arena = map.arena();
  auto text = platform::read_whole_file(path, arena);
  if (!text) return report(std::move(text.error()));
  const TextCheck check = check_text(*text);
  if (check.outcome == TextCheck::Outcome::NotUtf8) {
    arena.discard();
    return report(platform::IoError::custom(platform::IoErrorKind::InvalidData,
                                            "stream did not contain valid UTF-8"));
  }
  if (check.outcome == TextCheck::Outcome::InvalidLine) {
    // Copies the line before the discard, because check.line points into the arena.
    auto error = ConverterError::invalid_line(std::string(check.line));
    arena.discard();
    return std::unexpected(std::move(error));
  }

  auto added = add_text(map, *text);
  if (!added) {
    arena.discard();
    return report(std::move(added.error()));
  }
  // Committed only now, when the groups refer to the text; each failure after the read discards it
  // instead.
  arena.commit(text->size());
  log::info(LOG_TARGET, "    Found {} entries", *added);
  return {};
}

std::string summary_file_name(const GroupKey& key) {
  std::string name;
  // The 7 covers three "_" and ".txt".
  name.reserve(SUMMARY_FILE_PREFIX.size() + key.mandantennummer.size() + key.monat.size() +
               key.jahr.size() + 7);
  name.append(SUMMARY_FILE_PREFIX);
  name += '_';
  name += key.mandantennummer;
  name += '_';
  name += key.monat;
  name += '_';
  name += key.jahr;
  name += ".txt";
  return name;
}

namespace {

// Why a summary file name may not be used, or nullopt when it may. A path
// separator would put the file into another folder; a NUL byte would cut the
// name short; other characters are refused where the platform forbids them.
std::optional<platform::IoError> refuse_name(const std::string& name) {
  const char* reason = nullptr;
  // The fields can hold nearly any character, since the entry test may match further along the
  // line. The first offending character decides the reason given.
  for (const char c : name) {
    if (c == '/' || c == '\\') {
      reason = " holds a path separator";
      break;
    }
    if (c == '\0') {
      reason = " holds a NUL byte";
      break;
    }
    if (platform::is_forbidden_in_file_name(c)) {
      reason = " holds a character that is not allowed in a file name";
      break;
    }
  }
  if (reason == nullptr) return std::nullopt;
  return platform::IoError::custom(platform::IoErrorKind::InvalidInput,
                                   "summary file name " + text::debug_quoted(name) + reason);
}

// Size of the write buffer; whole lines are gathered into it, so a failed
// write leaves the file holding a prefix of its content.
constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{256} << 10;

std::expected<void, platform::IoError> write_lines(platform::OutputFile& file,
                                                   const LineList& lines, std::string& buffer) {
  buffer.clear();
  for (const std::string_view line : lines) {
    // Writes out first when the line and its CR LF would not fit, so the buffer never outgrows
    // 262144 bytes. With 262000 bytes held, a line of 142 still fits and one of 143 does not.
    if (buffer.size() + line.size() + 2 > WRITE_BUFFER_SIZE && !buffer.empty()) {
      if (auto written = file.write_all(buffer); !written) return written;
      buffer.clear();
    }
    // A line too long for the buffer goes straight to the file. The check above has emptied the
    // buffer by then, so the order of lines is kept.
    if (line.size() + 2 > WRITE_BUFFER_SIZE) {
      if (auto written = file.write_all(line); !written) return written;
      if (auto written = file.write_all("\r\n"); !written) return written;
      continue;
    }
    buffer.append(line);
    buffer.append("\r\n");
  }
  if (!buffer.empty()) return file.write_all(buffer);
  return {};
}

}  // namespace

std::expected<void, ConverterError> write_summary_files(const GroupMap& map) {
  log::info(LOG_TARGET, "#### Writing files:");
  if (map.empty()) {
    log::info(LOG_TARGET, "    No files written, no entries found");
    return {};
  }
  auto fail = [](platform::IoError error) {
    return std::unexpected(ConverterError::io_error(std::move(error)));
  };
  // Names already written in this run, as the file system compares them.
  std::unordered_set<std::string> written;
  std::string buffer;
  buffer.reserve(WRITE_BUFFER_SIZE);
  for (const auto& [key, lines] : map) {
    const std::string name = summary_file_name(key);
    log::info(LOG_TARGET, "Writing to file {}", name);
    // Names are checked group by group, so files of earlier groups may already be written when one
    // is refused.
    if (auto refused = refuse_name(name)) return fail(std::move(*refused));
    // Different groups can give names the file system treats as the same. Without this check the
    // later group would overwrite the earlier one's file, while a file from before this run is
    // meant to be overwritten.
    if (!written.insert(platform::file_name_identity(name)).second) {
      return fail(
          platform::IoError::custom(platform::IoErrorKind::AlreadyExists,
                                    "summary file " + text::debug_quoted(name) +
                                        " was already written for another group in this run"));
    }
    const std::filesystem::path path = platform::path_from_utf8(name);
    if (platform::exists(path)) log::info(LOG_TARGET, "    File already exists, overwriting it");
    auto file = platform::OutputFile::create(path);
    if (!file) return fail(std::move(file.error()));
    if (auto done = write_lines(*file, lines, buffer); !done) return fail(std::move(done.error()));
    log::info(LOG_TARGET, "    Wrote {} entries", lines.size());
  }
  return {};
}

}  // namespace converter::formats::sage
