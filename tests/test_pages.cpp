#include <gtest/gtest.h>

#include <cstdint>

#include "platform/pages.hpp"

namespace converter::platform {
namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// `mib` MiB made present in steps of 4 MiB, each at `ns_per_byte`.
void add(PageCosts& costs, Pages pages, std::uint64_t mib, std::uint64_t ns_per_byte) {
  for (std::uint64_t done = 0; done < mib; done += 4) {
    add_page_cost(costs, pages, 4 * MIB, 4 * MIB * ns_per_byte);
  }
}

TEST(PageCosts, TheKindThatCostsLessPerByteOnceBothAreMeasured) {
  const struct {
    const char* what;
    std::uint64_t large_mib, large_ns, small_mib, small_ns;
    Pages pages;
    bool sampling;
  } cases[] = {
      {"nothing measured: huge pages first", 0, 0, 0, 0, Pages::Large, true},
      {"huge pages measured: small ones next", 8, 5, 0, 0, Pages::Small, true},
      {"small ones dearer", 8, 2, 8, 3, Pages::Large, false},
      {"small ones cheaper", 8, 3, 8, 2, Pages::Small, false},
      {"the same: huge pages", 8, 2, 8, 2, Pages::Large, false},
      // Past the window the older half goes, bytes and time alike: the
      // price per byte stays what it was.
      {"small ones cheaper, measured far past the window", 8, 3, 200, 2, Pages::Small, false},
      {"huge pages cheaper, measured far past the window", 200, 2, 8, 3, Pages::Large, false},
  };
  for (const auto& c : cases) {
    PageCosts costs;
    add(costs, Pages::Large, c.large_mib, c.large_ns);
    add(costs, Pages::Small, c.small_mib, c.small_ns);
    const PageChoice choice = cheaper_pages(costs);
    EXPECT_EQ(choice.pages, c.pages) << c.what;
    EXPECT_EQ(choice.sampling, c.sampling) << c.what;
    EXPECT_LE(costs.bytes[1], PAGE_COST_WINDOW) << c.what;
  }
}

TEST(PageCosts, ThePriceFollowsTheLatestBytes) {
  // Huge pages cheap at first, then dear: after a window of dear ones the
  // choice turns to small pages.
  PageCosts costs;
  add(costs, Pages::Large, 32, 1);
  add(costs, Pages::Small, 8, 3);
  EXPECT_EQ(cheaper_pages(costs).pages, Pages::Large);
  add(costs, Pages::Large, 96, 8);
  EXPECT_EQ(cheaper_pages(costs).pages, Pages::Small);
}

TEST(ChoosePages, MemoryTouchedInPartOrSmallerThanALargePageComesInSmallPages) {
  EXPECT_EQ(choose_pages(64 * MIB, Touch::Part).pages, Pages::Small);
  EXPECT_EQ(choose_pages(LARGE_PAGE - 1, Touch::Whole).pages, Pages::Small);
  EXPECT_FALSE(choose_pages(LARGE_PAGE - 1, Touch::Whole).sampling);
}

}  // namespace
}  // namespace converter::platform
