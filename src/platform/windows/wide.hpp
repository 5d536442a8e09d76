// UTF-8 <-> UTF-16 for the Windows platform files.
#pragma once

#include <string>
#include <string_view>

namespace converter::platform::windows {

// UTF-16 from the system as UTF-8, with U+FFFD for unpaired surrogates.
std::string to_utf8(std::wstring_view wide);

// UTF-8 as UTF-16; invalid bytes become U+FFFD.
std::wstring to_wide(std::string_view utf8);

}  // namespace converter::platform::windows
