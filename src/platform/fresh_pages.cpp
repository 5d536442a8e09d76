// Which kind of page fresh memory costs least in, by what making it present
// costs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/pages.hpp"

namespace converter::platform {
namespace {

// Timed bytes of a kind before its cost counts.
constexpr std::uint64_t SAMPLE = std::uint64_t{8} << 20;
// The cost of a kind is that of about its last this many bytes: the
// host's price changes as memory it still backs runs out.
constexpr std::uint64_t WINDOW = std::uint64_t{32} << 20;
// The most made present in one call: mapping or advising memory on another
// thread waits for every call in progress.
constexpr std::size_t READY_STEP = std::size_t{4} << 20;

std::atomic<bool> can_populate{true};

struct Costs {
  std::mutex mutex;
  // By kind (Large, Small), guarded by mutex.
  std::uint64_t bytes[2] = {};
  std::uint64_t nanoseconds[2] = {};
};

Costs& costs() noexcept {
  static Costs c;
  return c;
}

int index(Pages pages) noexcept { return pages == Pages::Large ? 0 : 1; }

}  // namespace

PageChoice cheapest_pages() noexcept {
  if (!can_populate.load(std::memory_order_relaxed)) return {Pages::Large, false};
  Costs& c = costs();
  const std::lock_guard lock(c.mutex);
  if (c.bytes[0] < SAMPLE) return {Pages::Large, true};
  if (c.bytes[1] < SAMPLE) return {Pages::Small, true};
  // Cost per byte compared without a division; huge pages when no dearer.
  const bool large = static_cast<double>(c.nanoseconds[0]) * static_cast<double>(c.bytes[1]) <=
                     static_cast<double>(c.nanoseconds[1]) * static_cast<double>(c.bytes[0]);
  return {large ? Pages::Large : Pages::Small, false};
}

void ready_pages(char* data, std::size_t size, Pages pages) noexcept {
  if (size == 0 || !can_populate.load(std::memory_order_relaxed)) return;
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < size; at += READY_STEP) {
    if (!populate_pages(data + at, std::min(READY_STEP, size - at))) {
      can_populate = false;
      return;
    }
  }
  const auto took = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin)
          .count());
  Costs& c = costs();
  const std::lock_guard lock(c.mutex);
  const int k = index(pages);
  c.bytes[k] += size;
  c.nanoseconds[k] += took;
  if (c.bytes[k] > WINDOW) {
    c.bytes[k] /= 2;
    c.nanoseconds[k] /= 2;
  }
}

}  // namespace converter::platform
