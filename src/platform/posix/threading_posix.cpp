#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "platform/threading.hpp"

namespace converter::platform {

std::size_t cores() noexcept {
  static const std::size_t count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::size_t{1};
    return std::max<std::size_t>(std::size_t(CPU_COUNT(&set)), 1);
  }();
  return count;
}

void prepare_threads() noexcept {
#if defined(__GLIBC__)
  // The read-ahead's many workers mostly wait for the file system, and
  // none needs more than a few KiB of stack: the library's default of the
  // stack limit (8 MiB each) would take address space a file's text needs
  // where the address space is limited.
  constexpr std::size_t STACK = std::size_t{256} << 10;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) == 0) {
    if (::pthread_attr_setstacksize(&attributes, STACK) == 0) {
      static_cast<void>(::pthread_setattr_default_np(&attributes));
    }
    ::pthread_attr_destroy(&attributes);
  }
#endif
}

}  // namespace converter::platform
