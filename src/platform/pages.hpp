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

// Sets up the C library's heap for a process whose threads allocate while
// others fault in fresh pages: where the library allows it, one heap for
// every thread that grows 64 MiB at a time, so that small allocations
// seldom change the address space (a change waits for every page fault in
// progress in the process, and a fault of a huge page is long). Where
// memory runs short the heap falls back to growing by what it needs. Call
// before any thread starts.
void prepare_heap() noexcept;

}  // namespace converter::platform
