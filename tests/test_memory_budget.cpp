#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/memory_budget.hpp"
#include "support/ends_within.hpp"

namespace converter::platform {
namespace {

using testing::ends_within;

// What fits, and what passes although it does not: the job the consumer
// waits for, and every job once the budget is open.
TEST(MemoryBudget, BytesFitTheWindowButTheFrontAlwaysPasses) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.try_admit(1, 60));
  EXPECT_TRUE(budget.try_admit(2, 40));   // exactly full
  EXPECT_FALSE(budget.try_admit(3, 1));   // over, and not the front
  EXPECT_TRUE(budget.try_admit(0, 500));  // the front: over the window too
  budget.handed_out(500, 1);              // job 0 taken; job 1 is the front
  EXPECT_FALSE(budget.try_admit(3, 1));   // 100 still counted
  budget.handed_out(60, 2);
  EXPECT_TRUE(budget.try_admit(3, 60));
  budget.open();
  EXPECT_TRUE(budget.try_admit(9, std::size_t{1} << 40));
}

// A job that waits for room is woken by every way room comes: bytes that
// leave the window, its turn at the front, the budget opened.
TEST(MemoryBudget, AWaitingJobIsWokenByRoomByItsTurnAndByTheEnd) {
  enum class Then { Room, Front, Open };
  for (const Then then : {Then::Room, Then::Front, Then::Open}) {
    SCOPED_TRACE(int(then));
    ends_within(std::chrono::seconds(10), [&] {
      MemoryBudget budget(100);
      ASSERT_TRUE(budget.try_admit(1, 80));
      std::atomic<bool> admitted{false};
      std::thread waiter([&] {
        budget.admit(2, 50);
        admitted = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(admitted.load());
      switch (then) {
        case Then::Room: budget.handed_out(80, 1); break;  // job 1's bytes leave
        case Then::Front: budget.handed_out(0, 2); break;  // job 2 is the front
        case Then::Open: budget.open(); break;
      }
      waiter.join();
      EXPECT_TRUE(admitted.load());
    });
  }
}

}  // namespace
}  // namespace converter::platform
