// Whether work may go to threads of its own, and how many are worth it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

namespace converter::platform {

// Worker: on threads of the worker queue where they can be started;
// CallerOnly: everything on the caller's thread, with the same outcome.
enum class Threading { Worker, CallerOnly };

// Workers worth starting: at most `wanted`, at most one per core, at least 1.
inline std::size_t workers_for(std::size_t wanted) noexcept {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                 std::max<std::size_t>(wanted, 1));
}

}  // namespace converter::platform
