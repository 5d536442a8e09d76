// The slots of the open-addressing tables that number groups: each slot
// holds the low half of a key's hash and the group's number + 1 (0 for a
// free slot); linear probing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace converter::formats::sage {

struct HashSlot {
  std::uint32_t hash;
  std::uint32_t group;  // the group's number + 1; 0 for a free slot
};

// `slots` placed again into `size` slots (a power of two, larger). Throws
// std::bad_alloc.
inline std::vector<HashSlot> grown_slots(const std::vector<HashSlot>& slots, std::size_t size) {
  std::vector<HashSlot> grown(size, HashSlot{0, 0});
  const std::size_t mask = size - 1;
  for (const HashSlot slot : slots) {
    if (slot.group == 0) continue;
    std::size_t i = slot.hash & mask;
    while (grown[i].group != 0) i = (i + 1) & mask;
    grown[i] = slot;
  }
  return grown;
}

}  // namespace converter::formats::sage
