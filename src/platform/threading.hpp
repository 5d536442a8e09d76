// Threads and cores: whether work may go to threads, how many cores the
// process may use, and how many workers work that keeps a core busy is
// worth. The one place these numbers come from.
#pragma once

#include <algorithm>
#include <cstddef>

namespace converter::platform {

// Worker: on threads of the worker queue where they can be started;
// CallerOnly: everything on the caller's thread, with the same outcome.
enum class Threading { Worker, CallerOnly };

// The cores this process may run on: on Linux its affinity mask (what
// taskset gives it), on Windows its processors; at least 1. Asked of the
// system once.
std::size_t cores() noexcept;

// Workers worth starting for work that keeps a core busy: one a core, at
// most `wanted`, at least 1.
inline std::size_t workers_for(std::size_t wanted) noexcept {
  return std::clamp<std::size_t>(cores(), 1, std::max<std::size_t>(wanted, 1));
}

// Sets up how threads started from now on are made (on glibc a small
// stack each). Call once at the start of the process.
void prepare_threads() noexcept;

}  // namespace converter::platform
