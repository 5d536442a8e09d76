// What a GroupMap holds, in the form the plain definitions give it: every
// group's lines by the key's three fields.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/sage/group_map.hpp"
#include "support/reference.hpp"

namespace converter::reference {

// Every group of `map` with its lines; each group must be met once.
inline Groups snapshot(const formats::sage::GroupMap& map) {
  Groups groups;
  for (const auto& [key, lines] : map) {
    const std::array<std::string, 3> fields{std::string(key.mandantennummer),
                                            std::string(key.monat), std::string(key.jahr)};
    EXPECT_TRUE(
        groups.emplace(fields, std::vector<std::string>(lines.begin(), lines.end())).second);
  }
  EXPECT_EQ(groups.size(), map.size());
  return groups;
}

// The lines of the group of `key`; none when it has no group.
inline std::vector<std::string> lines_of(const formats::sage::GroupMap& map,
                                         const formats::sage::GroupKeyView& key) {
  const auto* lines = map.find(key);
  if (lines == nullptr) return {};
  return {lines->begin(), lines->end()};
}

}  // namespace converter::reference
