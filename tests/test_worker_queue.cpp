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

}  // namespace
}  // namespace converter::platform
