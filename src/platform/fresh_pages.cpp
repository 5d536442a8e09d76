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

// The most made present in one call: mapping or advising memory on another
// thread waits for every call in progress.
constexpr std::size_t READY_STEP = std::size_t{4} << 20;

std::atomic<bool> can_populate{true};

struct Costs {
  std::mutex mutex;
  PageCosts costs;  // guarded by mutex
};

Costs& costs() noexcept {
  static Costs c;
  return c;
}

int index(Pages pages) noexcept { return pages == Pages::Large ? 0 : 1; }

}  // namespace

void add_page_cost(PageCosts& costs, Pages pages, std::uint64_t bytes,
                   std::uint64_t nanoseconds) noexcept {
  const int k = index(pages);
  costs.bytes[k] += bytes;
  costs.nanoseconds[k] += nanoseconds;
  // The host's price changes as memory it still backs runs out: the older
  // half goes, bytes and time alike.
  if (costs.bytes[k] > PAGE_COST_WINDOW) {
    costs.bytes[k] /= 2;
    costs.nanoseconds[k] /= 2;
  }
}

PageChoice cheaper_pages(const PageCosts& c) noexcept {
  if (c.bytes[0] < PAGE_COST_SAMPLE) return {Pages::Large, true};
  if (c.bytes[1] < PAGE_COST_SAMPLE) return {Pages::Small, true};
  // Cost per byte compared without a division; huge pages when no dearer.
  const bool large = static_cast<double>(c.nanoseconds[0]) * static_cast<double>(c.bytes[1]) <=
                     static_cast<double>(c.nanoseconds[1]) * static_cast<double>(c.bytes[0]);
  return {large ? Pages::Large : Pages::Small, false};
}

PageChoice choose_pages(std::size_t size, Touch touch) noexcept {
  if (touch == Touch::Part || size < LARGE_PAGE) return {Pages::Small, false};
  if (!can_populate.load(std::memory_order_relaxed)) return {Pages::Large, false};
  Costs& c = costs();
  const std::lock_guard lock(c.mutex);
  return cheaper_pages(c.costs);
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
  add_page_cost(c.costs, pages, size, took);
}

}  // namespace converter::platform
