// The GroupMap: each group's key and its entry lines. The lines stay where
// they were read, in the texts of the accepted files, which the map keeps in
// its arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <vector>

#include "formats/sage/group_key.hpp"
#include "formats/sage/hash_slots.hpp"
#include "formats/sage/line_list.hpp"
#include "platform/io_error.hpp"
#include "platform/text_arena.hpp"

namespace converter::formats::sage {

struct FileScan;

// A group: its key (views into the text of the file that brought its first
// line) and its lines.
struct Group {
  GroupKeyView key;
  LineList lines;
};

class GroupMap {
 public:
  // Visits the groups in the order of the hash table's slots, which follows
  // the keyed hash: neither sorted nor the order of first appearance.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Group;
    using difference_type = std::ptrdiff_t;
    using pointer = const Group*;
    using reference = const Group&;

    Iterator() = default;
    const Group& operator*() const noexcept { return map_->groups_[map_->slots_[slot_].group - 1]; }
    const Group* operator->() const noexcept { return &**this; }
    Iterator& operator++() noexcept {
      ++slot_;
      skip_free();
      return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
      return a.slot_ == b.slot_;
    }

   private:
    friend class GroupMap;
    Iterator(const GroupMap* map, std::size_t slot) noexcept : map_(map), slot_(slot) {
      skip_free();
    }
    void skip_free() noexcept {
      while (slot_ < map_->slots_.size() && map_->slots_[slot_].group == 0) ++slot_;
    }

    const GroupMap* map_ = nullptr;
    std::size_t slot_ = 0;
  };

  GroupMap() = default;
  GroupMap(const GroupMap&) = delete;
  GroupMap& operator=(const GroupMap&) = delete;

  Iterator begin() const noexcept { return Iterator(this, 0); }
  Iterator end() const noexcept { return Iterator(this, slots_.size()); }
  std::size_t size() const noexcept { return groups_.size(); }
  bool empty() const noexcept { return groups_.empty(); }
  const LineList* find(const GroupKeyView& key) const noexcept;

  // Where the texts of files are read to before they are added.
  platform::TextArena& arena() noexcept { return arena_; }

  // Appends the lines of a valid scanned file to their groups, all or
  // nothing: the number of lines, or an out-of-memory error with the map
  // unchanged. The file's text must stay in place as long as the map (a
  // room of the arena, committed after the file was added).
  std::expected<std::size_t, platform::IoError> add(FileScan&& file) noexcept;

 private:
  // The slot of `key`, or the free slot where it would go.
  std::size_t probe(const GroupKeyView& key, const KeyWords& words,
                    std::uint32_t hash) const noexcept;
  // Reservation for `more` groups and runs, so that adding them cannot fail.
  // Throws std::bad_alloc.
  void make_room(std::size_t more);

  platform::TextArena arena_;
  RunStore runs_;
  std::vector<std::vector<LineBlock>> blocks_;  // of each added file
  // Open addressing with linear probing, at most half the slots used.
  std::vector<HashSlot> slots_;
  std::vector<Group> groups_;    // in the order they were created
  std::vector<KeyWords> words_;  // of each group's key, compared first
};

}  // namespace converter::formats::sage
