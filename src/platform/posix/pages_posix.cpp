#include <sys/mman.h>

#include "platform/pages.hpp"

namespace converter::platform {

// Huge pages are not advised: where the system compacts memory for advised
// regions at the first touch (the usual "madvise" default), reading into
// them was slower than into plain pages.
void* map_pages(std::size_t size) noexcept {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* pages, std::size_t size) noexcept { ::munmap(pages, size); }

}  // namespace converter::platform
