// Cutting console output into writes that keep UTF-16 surrogate pairs whole.
// Free of windows.h, so that tests can use it.
#pragma once

#include <cstddef>
#include <string_view>

namespace converter::platform::windows {

// How many UTF-16 units of `rest` to hand to one console write of at most
// `most` units, so that no surrogate pair is cut in two.
std::size_t console_chunk(std::wstring_view rest, std::size_t most) noexcept;

}  // namespace converter::platform::windows
