// converter::formats::sage: entry lines of the Sage export format, their
// grouping by Mandantennummer, Monat and Jahr, the reader and the summary
// file writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/formats.hpp"
#include "platform/files.hpp"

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
  std::size_t operator()(const GroupKey& key) const noexcept;
  std::size_t operator()(const GroupKeyView& key) const noexcept;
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

// The entry lines of every group, in the order they were read. The map owns
// the text of every accepted file; its lines are views into that text.
class GroupMap {
 public:
  using Lines = std::vector<std::string_view>;
  using Table = std::unordered_map<GroupKey, Lines, GroupKeyHash, GroupKeyEqual>;

  GroupMap() = default;
  GroupMap(const GroupMap&) = delete;
  GroupMap& operator=(const GroupMap&) = delete;

  // Iteration follows the hash table's order.
  Table::const_iterator begin() const noexcept { return table_.begin(); }
  Table::const_iterator end() const noexcept { return table_.end(); }
  std::size_t size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.empty(); }
  const Lines* find(const GroupKey& key) const;

 private:
  friend std::expected<void, ConverterError> read_sage_file(const std::filesystem::path&,
                                                            GroupMap&);
  friend std::expected<std::size_t, platform::IoError> add_text(GroupMap&, platform::Buffer);

  Table table_;
  std::vector<platform::Buffer> texts_;
};

// Adds every line of `text`, which must already have passed validation, to
// the map, which takes ownership of the text. On failure (out of memory) the
// map is exactly as before. Returns the number of lines added.
std::expected<std::size_t, platform::IoError> add_text(GroupMap& map, platform::Buffer text);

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
