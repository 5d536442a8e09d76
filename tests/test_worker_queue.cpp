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

using Item = std::expected<int, std::string>;

// Counts up to `end`; item 13 is a failure, carried as a value. Can be slowed
// down every few items, to make either side wait for the other.
struct Counter {
  int end;
  int slow_every = 0;
  std::atomic<int>* produced;
  int next = 0;
  std::optional<Item> operator()() noexcept {
    if (next == end) return std::nullopt;
    if (slow_every != 0 && next % slow_every == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    produced->fetch_add(1);
    const int n = next++;
    if (n == 13) return std::unexpected("failed at 13");
    return n;
  }
};

struct WeighValue {
  std::size_t operator()(const Item& item) const noexcept { return item ? std::size_t(*item) : 0; }
};

using Queue = WorkerQueue<Item, Counter, WeighValue>;

struct Case {
  const char* name;
  Threading threading;
  QueueLimits limits;
  int slow_producer_every;
  int slow_consumer_every;
};

TEST(WorkerQueue, ItemsInOrderFailuresAsValuesAndAnEndThatStays) {
  const Case cases[] = {
      {"no thread", Threading::CallerOnly, {8, 1000}, 0, 0},
      {"consumer slower: the producer fills the queue", Threading::Worker, {8, 1u << 30}, 0, 50},
      {"producer slower: the consumer waits", Threading::Worker, {8, 1u << 30}, 25, 0},
      {"the weight limit comes first", Threading::Worker, {64, 500}, 0, 40},
      {"one item at a time", Threading::Worker, {1, 1u << 30}, 0, 0},
      {"each side goes on after one item", Threading::Worker, {3, 1u << 30, 1}, 10, 10},
  };
  for (const Case& c : cases) {
    std::atomic<int> produced{0};
    Queue queue(Counter{1000, c.slow_producer_every, &produced}, WeighValue{}, c.limits,
                c.threading);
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
      // Never more ahead than the limit allows, the item in hand besides.
      EXPECT_LE(produced.load() - taken, int(c.limits.items) + 1) << c.name;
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
    std::atomic<int> produced{0};
    {
      Queue queue(Counter{1 << 30, 0, &produced}, WeighValue{}, {16, std::size_t{1} << 40});
      for (int i = 0; i < taken_before; ++i) ASSERT_TRUE(queue.next());
    }
    // The producer stopped at the full queue, not at the end of its stream.
    EXPECT_LE(produced.load(), taken_before + 17 + 1);
  }
}

}  // namespace
}  // namespace converter::platform
