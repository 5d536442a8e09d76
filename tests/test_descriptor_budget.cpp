#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/descriptor_budget.hpp"
#include "support/ends_within.hpp"

namespace converter::platform {
namespace {

using testing::ends_within;
using Paid = DescriptorBudget::Paid;

// Pays `count` descriptors for `job` while the budget gives them.
std::vector<Paid> pay_each(DescriptorBudget& budget, int count, std::size_t job) {
  std::vector<Paid> held;
  for (int i = 0; i < count; ++i) {
    auto paid = budget.try_pay(job);
    if (!paid) break;
    held.push_back(std::move(*paid));
  }
  return held;
}

// Payers ahead of the front leave RESERVE free for it; the front, and a
// payer that always counts as one, may take the last; whatever is given
// back may be paid again.
TEST(DescriptorBudget, PayersAheadLeaveTheReserveForTheFront) {
  DescriptorBudget budget(5);
  budget.move_front(0);
  std::vector<Paid> held = pay_each(budget, 3, 7);
  ASSERT_EQ(held.size(), 3u);
  EXPECT_FALSE(budget.try_pay(7)) << "the reserve is the front's";
  EXPECT_TRUE(budget.scarce() == false);
  auto front = budget.try_pay(0);
  ASSERT_TRUE(front);
  EXPECT_TRUE(budget.scarce());
  auto consumer = budget.try_pay();  // DescriptorBudget::FRONT
  ASSERT_TRUE(consumer);
  EXPECT_FALSE(budget.try_pay(0)) << "none left";
  held.clear();
  EXPECT_TRUE(budget.try_pay(7));
}

// A budget of two leaves one for the front; one of one limits nothing.
TEST(DescriptorBudget, SmallBudgets) {
  {
    DescriptorBudget budget(2);
    budget.move_front(0);
    auto ahead = budget.try_pay(7);
    ASSERT_TRUE(ahead);
    EXPECT_FALSE(budget.try_pay(7));
    EXPECT_TRUE(budget.try_pay(0));
  }
  DescriptorBudget budget(1);
  budget.move_front(0);
  std::vector<Paid> held = pay_each(budget, 10, 7);
  ASSERT_EQ(held.size(), 10u);
  EXPECT_FALSE(budget.scarce());
}

// A payer that waits is woken by every way a descriptor comes to it: one
// given back, its job becoming the front, every payer made the front; and
// one that waits for a return after an open failed is woken by the next.
TEST(DescriptorBudget, AWaitingPayerIsWokenByAReturnByItsTurnAndByTheEnd) {
  enum class Then { Return, Front, Everyone };
  for (const Then then : {Then::Return, Then::Front, Then::Everyone}) {
    SCOPED_TRACE(int(then));
    ends_within(std::chrono::seconds(10), [&] {
      DescriptorBudget budget(4);
      budget.move_front(0);
      std::optional<Paid> one = budget.try_pay(5);
      std::optional<Paid> two = budget.try_pay(5);
      ASSERT_TRUE(one && two);
      std::atomic<bool> paid{false};
      std::thread payer([&] {
        const Paid mine = budget.pay(3);
        paid = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(paid.load());
      switch (then) {
        case Then::Return: one.reset(); break;
        case Then::Front: budget.move_front(3); break;
        case Then::Everyone: budget.everyone_front(); break;
      }
      payer.join();
      EXPECT_TRUE(paid.load());
    });
  }
  ends_within(std::chrono::seconds(10), [] {
    DescriptorBudget budget(4);
    std::optional<Paid> kept =
        budget.try_pay(DescriptorBudget::FRONT, DescriptorBudget::Hold::Long);
    EXPECT_FALSE(budget.wait_for_return()) << "none is held that will soon be given back";
    std::optional<Paid> held = budget.try_pay();
    std::thread giver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      held.reset();
    });
    EXPECT_TRUE(budget.wait_for_return());
    giver.join();
  });
}

}  // namespace
}  // namespace converter::platform
