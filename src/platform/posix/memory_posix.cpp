/*
 * Maps zero-filled private pages straight from the OS and unmaps them; a failed mapping comes back
 * as nullptr, while failed huge-page advice is ignored.
 */
#include <sys/mman.h>

#include "platform/memory.hpp"

namespace converter::platform {

void* map_pages(std::size_t size) noexcept {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  ::madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

void unmap_pages(void* pages, std::size_t size) noexcept { ::munmap(pages, size); }

}  // namespace converter::platform
