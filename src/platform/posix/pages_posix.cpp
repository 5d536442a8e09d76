#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <new>

#include "platform/pages.hpp"

namespace converter::platform {

// Large pages are placed on LARGE_PAGE boundaries and advised for huge
// pages: one fault per 2 MiB instead of one per 4 KiB. Where the system
// gives no huge pages (transparent huge pages "never", or none free and
// none made at the fault) the advice changes nothing.
void* map_pages(std::size_t size, Pages pages) noexcept {
  if (pages == Pages::Small) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#if defined(MADV_NOHUGEPAGE)
    ::madvise(p, size, MADV_NOHUGEPAGE);  // also where huge pages are the system's default
#endif
    return p;
  }
  // LARGE_PAGE more than asked, so that an aligned span fits; the rest
  // goes back.
  const std::size_t mapped = size + LARGE_PAGE;
  if (mapped < size) return nullptr;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* const start = static_cast<char*>(p);
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  char* const aligned = start + (LARGE_PAGE - at % LARGE_PAGE) % LARGE_PAGE;
  if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  char* const end = aligned + size;
  if (start + mapped > end) ::munmap(end, static_cast<std::size_t>(start + mapped - end));
#if defined(MADV_HUGEPAGE)
  ::madvise(aligned, size, MADV_HUGEPAGE);
#endif
  return aligned;
}

void unmap_pages(void* pages, std::size_t size) noexcept { ::munmap(pages, size); }

void advise_pages(char* region, std::size_t size, Pages pages) noexcept {
#if defined(MADV_HUGEPAGE)
  ::madvise(region, size, pages == Pages::Large ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
  (void)region, (void)size, (void)pages;
#endif
}

bool populate_pages(char* data, std::size_t size) noexcept {
#if defined(MADV_POPULATE_WRITE)
  // Linux 5.14 and later; older kernels answer EINVAL.
  char* const start = data - reinterpret_cast<std::uintptr_t>(data) % SMALL_PAGE;
  return ::madvise(start, static_cast<std::size_t>(data + size - start), MADV_POPULATE_WRITE) == 0;
#else
  (void)data, (void)size;
  return false;
#endif
}

void prepare_memory() noexcept {
#if defined(__GLIBC__)
  // A heap of its own for each thread grows one mprotect() at a time, by the
  // pages an allocation needs: a worker that scans a file makes hundreds of
  // those, each waiting for the other worker's page faults. One heap
  // against one each: 100 MiB in 400 files and 1 GiB in 4,096 took 0.94x
  // to 0.96x the time, one file of 1 GiB 0.96x, 400 files of one to six
  // months 1.02x, 100,000 small files 1.17x (the bench's default cases,
  // fresh, 5 pairs each).
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace converter::platform
