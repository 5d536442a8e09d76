#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "platform/worker_queue.hpp"

namespace converter::platform {
namespace {

// Counts up to `end`; item 13 is a failure, carried as a value. Taking or
// making can be slowed down every few items, to make either side wait for
// the other, and making by a varying amount, so that with several workers
// items are made out of order.
struct Counter {
  using Job = int;
  using Item = std::expected<int, std::string>;
  int end;
  int slow_every = 0;
  bool slow_making = false;
  std::atomic<int>* taken;
  int next = 0;
  std::optional<int> take() noexcept {
    if (next == end) return std::nullopt;
    if (!slow_making) pause(next);
    taken->fetch_add(1);
    return next++;
  }
  Item make(int&& n) noexcept {
    if (slow_making) pause(n);
    if (n == 13) return std::unexpected("failed at 13");
    return n;
  }
  std::size_t weigh(const Item& item) const noexcept { return item ? std::size_t(*item) : 0; }
  void pause(int n) const noexcept {
    if (slow_every != 0 && n % slow_every == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (1 + n % 7)));
    }
  }
};

using Queue = WorkerQueue<Counter>;

struct Case {
  const char* name;
  Threading threading;
  std::size_t workers;
  QueueLimits limits;
  int slow_producer_every;
  int slow_consumer_every;
  bool slow_making = false;
};

TEST(WorkerQueue, ItemsInOrderFailuresAsValuesAndAnEndThatStays) {
  const Case cases[] = {
      {"no thread", Threading::CallerOnly, 1, {8, 1000}, 0, 0},
      {"consumer slower: the producer fills the queue", Threading::Worker, 1, {8, 1u << 30}, 0, 50},
      {"producer slower: the consumer waits", Threading::Worker, 1, {8, 1u << 30}, 25, 0},
      {"the weight limit comes first", Threading::Worker, 1, {64, 500}, 0, 40},
      {"one item at a time", Threading::Worker, 1, {1, 1u << 30}, 0, 0},
      {"each side goes on after one item", Threading::Worker, 1, {3, 1u << 30, 1}, 10, 10},
      {"two workers, made out of order", Threading::Worker, 2, {8, 1u << 30}, 3, 0, true},
      {"two workers, a slower consumer", Threading::Worker, 2, {8, 1u << 30}, 5, 40, true},
      {"two workers, one item at a time", Threading::Worker, 2, {1, 1u << 30}, 0, 0},
      {"two workers, the weight limit", Threading::Worker, 2, {64, 500}, 4, 40, true},
  };
  for (const Case& c : cases) {
    std::atomic<int> produced{0};
    Counter counter{1000, c.slow_producer_every, c.slow_making, &produced};
    Queue queue(counter, c.limits, c.workers, c.threading);
    EXPECT_EQ(queue.threaded(), c.threading == Threading::Worker) << c.name;
    int taken = 0;
    while (auto item = queue.next()) {
      if (taken == 13) {
        ASSERT_FALSE(*item) << c.name;
        EXPECT_EQ(item->error(), "failed at 13");
      } else {
        ASSERT_EQ(item->value(), taken) << c.name;
      }
      ++taken;
      // Never more ahead than the limit allows.
      EXPECT_LE(produced.load() - taken, int(c.limits.items)) << c.name;
      if (c.slow_consumer_every != 0 && taken % c.slow_consumer_every == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(taken, 1000) << c.name;
    EXPECT_FALSE(queue.next()) << c.name;
    EXPECT_FALSE(queue.next()) << c.name;
  }
}

TEST(WorkerQueue, GoingAwayMidStreamStopsTheProducer) {
  for (const int taken_before : {0, 1, 100}) {
    SCOPED_TRACE(taken_before);
    std::atomic<int> produced{0};
    {
      Counter counter{1 << 30, 0, false, &produced};
      Queue queue(counter, {16, std::size_t{1} << 40}, 2);
      for (int i = 0; i < taken_before; ++i) ASSERT_TRUE(queue.next());
    }
    // The workers stopped at the full queue, not at the end of the stream.
    EXPECT_LE(produced.load(), taken_before + 16);
  }
}

// Jobs 0 to 5; making job 3 holds until the consumer lets it go, so the
// consumer must learn that job 3 has begun, and get the items before it,
// while job 3 is still being made (or the test would stall until the hold
// times out, and fail).
struct HeldMaker {
  using Job = int;
  using Item = int;
  std::atomic<bool>* let_go;
  std::atomic<bool>* held_too_long;
  int next = 0;
  std::optional<int> take() noexcept {
    if (next == 6) return std::nullopt;
    return next++;
  }
  int make(int&& n) noexcept {
    if (n == 3) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!let_go->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!let_go->load()) held_too_long->store(true);
    }
    return n;
  }
  std::size_t weigh(const int&) const noexcept { return 1; }
};

TEST(WorkerQueue, TheConsumerLearnsThatWorkHasBegunAndGetsEachItemAsItIsMade) {
  for (const auto threading : {Threading::Worker, Threading::CallerOnly}) {
    for (const std::size_t take : {std::size_t{1}, MAX_TAKE}) {
      SCOPED_TRACE(::testing::Message()
                   << (threading == Threading::Worker ? "workers" : "caller") << ", take " << take);
      std::atomic<bool> let_go{false};
      std::atomic<bool> held_too_long{false};
      HeldMaker source{&let_go, &held_too_long};
      WorkerQueue<HeldMaker> queue(source, {.items = 8, .weight = 100, .batch = 8, .take = take}, 2,
                                   threading);
      std::vector<int> seen;
      for (int n = 0; n < 6; ++n) {
        ASSERT_TRUE(queue.next_begun());
        if (n == 3) let_go.store(true);  // begun, not made: now it may be
        const auto item = queue.next();
        ASSERT_TRUE(item);
        seen.push_back(*item);
      }
      EXPECT_FALSE(queue.next_begun());
      EXPECT_FALSE(queue.next());
      EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
      EXPECT_FALSE(held_too_long.load());
    }
  }
}

}  // namespace
}  // namespace converter::platform
