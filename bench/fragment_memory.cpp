// Fragments the machine's free memory on purpose, for timing the converter
// in that host state: maps GIB gibibytes in 4 KiB pages (no huge pages),
// touches every page, then gives every other page back, so that the kernel
// is left with single free pages between held ones and no free 2 MiB runs
// there. Prints "ready" once done and holds the rest until its standard
// input closes or it is killed.
//
// Usage: bench/fragment_memory GIB
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fragment_memory GIB\n");
    return 2;
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = std::strtoull(argv[1], nullptr, 10) << 30;
  auto* const region = static_cast<char*>(
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (region == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  ::madvise(region, size, MADV_NOHUGEPAGE);
  for (std::size_t at = 0; at < size; at += page) region[at] = 1;
  for (std::size_t at = page; at < size; at += 2 * page)
    ::madvise(region + at, page, MADV_DONTNEED);
  std::puts("ready");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
