#include "platform/pages.hpp"
#include "platform/windows/handle.hpp"

namespace converter::platform {

void* map_pages(std::size_t size, Pages) noexcept {
  // Large pages need a privilege that operators do not have; normal pages.
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* pages, std::size_t) noexcept { ::VirtualFree(pages, 0, MEM_RELEASE); }

// Pages come as committed, all of one kind; each faults in when first written.
void advise_pages(char*, std::size_t, Pages) noexcept {}
bool populate_pages(char*, std::size_t) noexcept { return false; }

void prepare_memory() noexcept {}  // the process heap and thread stacks as they are

}  // namespace converter::platform
