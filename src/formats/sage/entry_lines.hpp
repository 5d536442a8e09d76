// Entry lines: the test every line of an input file must pass.
#pragma once

#include <cstddef>
#include <string_view>

namespace converter::formats::sage {

// The test every line of an input file must pass, as an unanchored search.
inline constexpr std::string_view ENTRY_LINE_PATTERN = "[0-9]+;[0-9]{1,2};[0-9]{4};.*";

// True when an unanchored search of ENTRY_LINE_PATTERN finds a match in
// `line`: somewhere a digit, ";", one or two digits, ";", four digits, ";".
bool is_entry_line(std::string_view line) noexcept;

}  // namespace converter::formats::sage
