/*
 * Counts the processors this process may run on, once, at first use.
 */
#include <windows.h>

#include <bit>
#include <cstdint>

#include "platform/threading.hpp"

namespace converter::platform {

std::size_t cores() noexcept {
  static const std::size_t count = [] {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) {
      // The count is never zero, even on failure.
      return std::size_t{1};
    }
    // One bit per processor: mask 0xF gives 4.
    return std::size_t(std::popcount(std::uint64_t(process)));
  }();
  return count;
}

void prepare_threads() noexcept {}  // thread stacks as the .exe's header sets them

}  // namespace converter::platform
