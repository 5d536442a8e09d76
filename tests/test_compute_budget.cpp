/*
 * Sends twelve threads five times each through a ComputeBudget of one, two and three turns, and
 * checks that the highest number computing together equals the budget.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/compute_budget.hpp"
#include "support/ends_within.hpp"

namespace converter::platform {
namespace {

// Of many threads, at most the budget's turns compute at once, and every
// one gets a turn.
TEST(ComputeBudget, AtMostItsTurnsAtOnceAndEveryoneGetsOne) {
  for (const std::size_t turns : {1u, 2u, 3u}) {
    SCOPED_TRACE(turns);
    testing::ends_within(std::chrono::seconds(20), [&] {
      ComputeBudget budget(turns);
      std::atomic<int> now{0};
      std::atomic<int> most{0};
      std::atomic<int> done{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&] {
          for (int j = 0; j < 5; ++j) {
            const ComputeBudget::Turn turn = budget.take();
            const int at_once = ++now;
            int seen = most.load();
            // A failed exchange reloads seen, so the loop ends once this count is stored or
            // another thread has stored one at least as high.
            while (at_once > seen && !most.compare_exchange_weak(seen, at_once)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            // The count drops while the turn is still held, so the thread that gets it next is not
            // counted together with this one.
            --now;
          }
          ++done;
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(done.load(), 12);
      EXPECT_EQ(most.load(), int(turns));
    });
  }
}

}  // namespace
}  // namespace converter::platform
