// Large blocks of memory straight from the OS. Implemented once per OS.
#pragma once

#include <cstddef>

namespace converter::platform {

inline constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;

// Maps `size` bytes of zeroed memory (a multiple of LARGE_PAGE), starting
// on a LARGE_PAGE boundary where the system allows it (on Linux, advised
// for huge pages); nullptr when the memory cannot be had.
void* map_pages(std::size_t size) noexcept;
void unmap_pages(void* pages, std::size_t size) noexcept;

}  // namespace converter::platform
