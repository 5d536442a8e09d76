#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/worker_queue.hpp"
#include "support/ends_within.hpp"

namespace converter::platform {
namespace {

using testing::ends_within;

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
  Item make(const int& n) noexcept {
    if (slow_making) pause(n);
    if (n == 13) return std::unexpected("failed at 13");
    return n;
  }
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
      {"no thread", Threading::CallerOnly, 1, {8}, 0, 0},
      {"consumer slower: the producer fills the queue", Threading::Worker, 1, {8}, 0, 50},
      {"producer slower: the consumer waits", Threading::Worker, 1, {8}, 25, 0},
      {"one item at a time", Threading::Worker, 1, {1}, 0, 0},
      {"three places, both sides slow now and then", Threading::Worker, 1, {3}, 10, 10},
      {"two workers, made out of order", Threading::Worker, 2, {8}, 3, 0, true},
      {"two workers, a slower consumer", Threading::Worker, 2, {8}, 5, 40, true},
      {"two workers, one item at a time", Threading::Worker, 2, {1}, 0, 0},
      {"8 jobs a take", Threading::Worker, 2, {64, 8}, 3, 0, true},
      {"takes and a slower consumer", Threading::Worker, 1, {8, 8}, 0, 20},
      {"sixteen workers and takes", Threading::Worker, 16, {128, 8}, 4, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ends_within(std::chrono::seconds(30), [&] {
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
    });
  }
}

TEST(WorkerQueue, GoingAwayMidStreamStopsTheProducer) {
  for (const int taken_before : {0, 1, 100}) {
    SCOPED_TRACE(taken_before);
    std::atomic<int> produced{0};
    // The workers wait for a place at the full queue: going away wakes them.
    ends_within(std::chrono::seconds(20), [&] {
      Counter counter{1 << 30, 0, false, &produced};
      Queue queue(counter, {16}, 2);
      for (int i = 0; i < taken_before; ++i) ASSERT_TRUE(queue.next());
    });
    // The workers stopped at the full queue, not at the end of the stream.
    EXPECT_LE(produced.load(), taken_before + 16);
  }
}

// Jobs 0 to 5; making job `held` (3) holds until the consumer lets it go, so the
// consumer must learn that job 3 has begun, and get the items before it,
// while job 3 is still being made (or the test would stall until the hold
// times out, and fail).
struct HeldMaker {
  using Job = int;
  using Item = int;
  std::atomic<bool>* let_go;
  std::atomic<bool>* held_too_long;
  int held = 3;
  int next = 0;
  std::optional<int> take() noexcept {
    if (next == 6) return std::nullopt;
    return next++;
  }
  int make(const int& n) noexcept {
    if (n == held) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!let_go->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!let_go->load()) held_too_long->store(true);
    }
    return n;
  }
};

TEST(WorkerQueue, TheConsumerLearnsThatWorkHasBegunAndGetsEachItemAsItIsMade) {
  ends_within(std::chrono::seconds(30), [] {
    for (const auto threading : {Threading::Worker, Threading::CallerOnly}) {
      SCOPED_TRACE(threading == Threading::Worker ? "workers" : "caller");
      std::atomic<bool> let_go{false};
      std::atomic<bool> held_too_long{false};
      HeldMaker source{&let_go, &held_too_long};
      WorkerQueue<HeldMaker> queue(source, {.items = 8}, 2, threading);
      std::vector<int> seen;
      for (int n = 0; n < 6; ++n) {
        const int* begun = queue.next_begun();
        ASSERT_NE(begun, nullptr);
        EXPECT_EQ(*begun, n);            // the job itself
        if (n == 3) let_go.store(true);  // begun, not made: now it may be
        const auto item = queue.next();
        ASSERT_TRUE(item);
        seen.push_back(*item);
      }
      EXPECT_EQ(queue.next_begun(), nullptr);
      EXPECT_FALSE(queue.next());
      EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
      EXPECT_FALSE(held_too_long.load());
    }
  });
}

// Jobs 0 to 11, each a name; taking job 8 holds until the test lets it go.
// Its making cannot begin before it is taken, and neither can the consumer
// see it: next_begun() for job 8 returns only after its take() has, with
// job 8's own name.
struct HeldTaker {
  using Job = std::string;
  using Item = std::string;
  std::atomic<bool>* taken_8;
  std::atomic<bool>* let_go;
  int next = 0;
  std::optional<std::string> take() noexcept {
    if (next == 12) return std::nullopt;
    if (next == 8) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!let_go->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      taken_8->store(true);
    }
    return "file " + std::to_string(next++);
  }
  std::string make(const std::string& job) noexcept { return job + " read"; }
};

TEST(WorkerQueue, AJobIsSeenBegunOnlyOnceItsTakingHasReturned) {
  ends_within(std::chrono::seconds(30), [] {
    for (const auto& [workers, jobs_per_take] :
         {std::pair<std::size_t, std::size_t>{1, 1}, {2, 1}, {1, 8}, {2, 8}}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, " << jobs_per_take << " a take");
      std::atomic<bool> taken_8{false};
      std::atomic<bool> let_go{false};
      HeldTaker source{&taken_8, &let_go};
      WorkerQueue<HeldTaker> queue(source, {.items = 16, .jobs_per_take = jobs_per_take}, workers);
      for (int n = 0; n < 8; ++n) {
        ASSERT_NE(queue.next_begun(), nullptr);
        ASSERT_EQ(queue.next(), "file " + std::to_string(n) + " read");
      }
      std::thread releaser([&let_go] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        let_go.store(true);
      });
      const std::string* begun = queue.next_begun();
      const bool taken_when_seen = taken_8.load();
      releaser.join();
      ASSERT_NE(begun, nullptr);
      EXPECT_TRUE(taken_when_seen);
      EXPECT_EQ(*begun, "file 8");
      for (int n = 8; n < 12; ++n) EXPECT_EQ(queue.next(), "file " + std::to_string(n) + " read");
      EXPECT_EQ(queue.next_begun(), nullptr);
    }
  });
}

// Three jobs, taken at once and each made slowly: the consumer waits for
// items whose making ends after every job was taken, so that only the
// workers' word that an item is made can wake it.
struct SlowMaker {
  using Job = int;
  using Item = int;
  int next = 0;
  std::optional<int> take() noexcept {
    if (next == 3) return std::nullopt;
    return next++;
  }
  int make(const int& n) noexcept {
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * (n + 1)));
    return n;
  }
};

// The consumer waits for an item a worker is still making, and the workers
// wait for a place the consumer frees: each is woken by the other side.
// Every wait of either side meets its wake-up here; a wake-up that is
// missing makes the run stall, which ends_within() reports as a failure.
TEST(WorkerQueue, EachSideIsWokenByTheOther) {
  const struct {
    const char* what;
    QueueLimits limits;
    int slow_producer_every;
    int slow_consumer_every;
  } cases[] = {
      {"the consumer waits for each item", {4}, 1, 0},
      {"the workers wait for each place", {1}, 0, 1},
      {"the consumer waits, the workers take 8 at once", {64, 8}, 1, 0},
  };
  ends_within(std::chrono::seconds(20), [] {
    SlowMaker source;
    WorkerQueue<SlowMaker> queue(source, {.items = 8}, 2);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(queue.next(), n);
    EXPECT_FALSE(queue.next());
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ends_within(std::chrono::seconds(20), [&] {
      std::atomic<int> produced{0};
      Counter counter{300, c.slow_producer_every, false, &produced};
      Queue queue(counter, c.limits, 2);
      int taken = 0;
      while (auto item = queue.next()) {
        if (c.slow_consumer_every != 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        ++taken;
      }
      EXPECT_EQ(taken, 300);
    });
  }
}

}  // namespace
}  // namespace converter::platform
