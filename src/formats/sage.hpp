// converter::formats::sage: entry lines of the Sage export format, their
// grouping by Mandantennummer, Monat and Jahr, the reader and the summary
// file writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/formats.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"

namespace converter::formats::sage {

inline constexpr std::string_view LOG_TARGET = "converter::formats::sage";

// The test every line of an input file must pass, as an unanchored search.
inline constexpr std::string_view ENTRY_LINE_PATTERN = "[0-9]+;[0-9]{1,2};[0-9]{4};.*";

// True when an unanchored search of ENTRY_LINE_PATTERN finds a match in
// `line`: somewhere a digit, ";", one or two digits, ";", four digits, ";".
bool is_entry_line(std::string_view line) noexcept;

// Cuts a text into lines: after every line feed, which is removed together
// with a carriage return right before it. A final line without a line feed
// counts when it is not empty; any other carriage return belongs to the line.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) noexcept : rest_(text) {}
  // The next line into `line`; false at the end of the text.
  bool next(std::string_view& line) noexcept;

 private:
  std::string_view rest_;
};

// The outcome of checking a whole text: valid UTF-8 and every line an entry
// line, or the first fault. Not being UTF-8 outranks a failing line.
struct TextCheck {
  enum class Outcome { Valid, NotUtf8, InvalidLine } outcome;
  std::string_view line;  // the first line that failed, for InvalidLine
};

// Checks UTF-8 and the entry-line test block by block (blocks of whole
// lines), so that each block is still in the cache for the second check. A
// line feed cannot be part of a multi-byte sequence, so the text is valid
// UTF-8 exactly when every block is.
TextCheck check_text(std::string_view text) noexcept;

// The grouping key: copies of the first three ";"-separated fields of a line.
struct GroupKey {
  std::string mandantennummer;
  std::string monat;
  std::string jahr;

  // The key of a line that passed the entry-line test (which guarantees
  // three ";"); a missing field is empty.
  static GroupKey from_line(std::string_view line);
  // "Mandantennummer: {}; Monat: {}; Jahr: {}"
  std::string display() const;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// The three key fields of a line as views into it, for lookups that build no
// strings.
struct GroupKeyView {
  std::string_view mandantennummer;
  std::string_view monat;
  std::string_view jahr;

  static GroupKeyView from_line(std::string_view line) noexcept;
  friend bool operator==(const GroupKeyView&, const GroupKeyView&) = default;
};

// A keyed hash of the three fields; the key is drawn at random once per
// process, so the map's order differs from run to run and crafted keys
// cannot make it slow.
struct GroupKeyHash {
  using is_transparent = void;
  // Not noexcept on purpose: the standard library then keeps each node's hash
  // code, instead of hashing the key again for every node a lookup passes.
  std::size_t operator()(const GroupKey& key) const;
  std::size_t operator()(const GroupKeyView& key) const;
};

struct GroupKeyEqual {
  using is_transparent = void;
  static GroupKeyView view(const GroupKey& k) noexcept {
    return {k.mandantennummer, k.monat, k.jahr};
  }
  static GroupKeyView view(const GroupKeyView& k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }
};

// A stretch of an accepted file's text in which lines start; line starts
// are stored as 32-bit offsets into a segment, so a text longer than 2 GiB
// has several. The line runs to the next line feed (or the end of the text);
// a carriage return right before that line feed is not part of it.
struct Segment {
  const char* begin;
  const char* end;  // the end of the whole text
};

// The entry lines of one group, in the order they were read. Stored as
// 32-bit words in blocks that grow with the group, so that no line is copied
// and no block moves: each line's offset in its segment, and a mark with
// the segment's number wherever the segment changes.
class LineList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const noexcept;
    Iterator& operator++() noexcept;
    Iterator operator++(int) noexcept {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
      return a.remaining_ == b.remaining_;
    }

   private:
    friend class LineList;
    std::uint32_t take() noexcept;  // the next word
    void settle() noexcept;         // reads segment marks up to the next line

    const LineList* list_ = nullptr;
    std::size_t block_ = 0;
    std::size_t index_ = 0;
    std::size_t remaining_ = 0;  // lines
    std::uint32_t segment_ = 0;
    std::uint32_t offset_ = 0;
  };

  explicit LineList(const std::vector<Segment>* segments) noexcept : segments_(segments) {}
  LineList(LineList&&) noexcept = default;
  LineList& operator=(LineList&&) noexcept = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Iterator begin() const noexcept;
  Iterator end() const noexcept { return Iterator(); }

 private:
  friend std::expected<std::size_t, platform::IoError> add_text(GroupMap&, std::string_view);

  static constexpr std::uint32_t SEGMENT_MARK = 0xFFFFFFFF;
  static constexpr std::uint32_t NO_SEGMENT = 0xFFFFFFFF;
  static std::size_t block_capacity(std::size_t block) noexcept;
  void push_back(std::uint32_t segment, std::uint32_t offset);  // may throw std::bad_alloc
  void push_word(std::uint32_t word);
  // Back to the state before the text being added.
  void restore() noexcept;

  const std::vector<Segment>* segments_;
  std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
  std::size_t size_ = 0;   // lines
  std::size_t words_ = 0;  // words used
  std::size_t tail_ = 0;   // words used in the last block
  std::uint32_t last_segment_ = NO_SEGMENT;
  // The state before the text being added, for putting it back on failure.
  std::uint64_t text_mark_ = 0;
  std::size_t size_before_text_ = 0;
  std::size_t words_before_text_ = 0;
  std::uint32_t segment_before_text_ = NO_SEGMENT;
};

// The entry lines of every group. The map keeps the text of every accepted
// file in its arena; its lines are read from there.
class GroupMap {
 public:
  using Table = std::unordered_map<GroupKey, LineList, GroupKeyHash, GroupKeyEqual>;

  GroupMap() = default;
  GroupMap(const GroupMap&) = delete;
  GroupMap& operator=(const GroupMap&) = delete;

  // Iteration follows the hash table's order.
  Table::const_iterator begin() const noexcept { return table_.begin(); }
  Table::const_iterator end() const noexcept { return table_.end(); }
  std::size_t size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.empty(); }
  const LineList* find(const GroupKey& key) const;

  // Where the texts of files are read to before they are added.
  platform::TextArena& arena() noexcept { return arena_; }

 private:
  friend std::expected<std::size_t, platform::IoError> add_text(GroupMap&, std::string_view);

  platform::TextArena arena_;
  std::vector<Segment> segments_;
  Table table_;
  std::uint64_t texts_added_ = 0;
};

// Adds every line of `text`, which must have passed validation and must stay
// in place as long as the map (a room of its arena, committed by the caller
// after success). On failure (out of memory) the map is exactly as before.
// Returns the number of lines added.
std::expected<std::size_t, platform::IoError> add_text(GroupMap& map, std::string_view text);

// Reads one input file: the whole file as UTF-8, every line tested, and only
// then every line added to its group. On error the map is unchanged; the
// error is IoError (unreadable, not UTF-8) or InvalidLine (the first line
// that failed).
std::expected<void, ConverterError> read_sage_file(const std::filesystem::path& path,
                                                   GroupMap& map);

// "Zusammenfassung_{mandantennummer}_{monat}_{jahr}.txt"
std::string summary_file_name(const GroupKey& key);

// Writes one summary file per group into the working directory, each line
// followed by CR LF. The first file that cannot be created or written ends
// the phase with IoError; files written before it stay complete.
std::expected<void, ConverterError> write_summary_files(const GroupMap& map);

}  // namespace converter::formats::sage
