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
  Item make(const int& n) noexcept {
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
      {"three places, both sides slow now and then", Threading::Worker, 1, {3, 1u << 30}, 10, 10},
      {"two workers, made out of order", Threading::Worker, 2, {8, 1u << 30}, 3, 0, true},
      {"two workers, a slower consumer", Threading::Worker, 2, {8, 1u << 30}, 5, 40, true},
      {"two workers, one item at a time", Threading::Worker, 2, {1, 1u << 30}, 0, 0},
      {"two workers, the weight limit", Threading::Worker, 2, {64, 500}, 4, 40, true},
      {"batches of 16 for the consumer, 8 jobs a take",
       Threading::Worker,
       2,
       {64, 1u << 30, 16, 8},
       3,
       0,
       true},
      {"batches, takes and a slower consumer", Threading::Worker, 1, {8, 1u << 30, 4, 8}, 0, 20},
      {"batches, takes and the weight limit", Threading::Worker, 2, {64, 500, 32, 8}, 4, 40, true},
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
  std::size_t weigh(const int&) const noexcept { return 1; }
};

TEST(WorkerQueue, TheConsumerLearnsThatWorkHasBegunAndGetsEachItemAsItIsMade) {
  for (const auto threading : {Threading::Worker, Threading::CallerOnly}) {
    SCOPED_TRACE(threading == Threading::Worker ? "workers" : "caller");
    std::atomic<bool> let_go{false};
    std::atomic<bool> held_too_long{false};
    HeldMaker source{&let_go, &held_too_long};
    WorkerQueue<HeldMaker> queue(source, {.items = 8, .weight = 100}, 2, threading);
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
  std::size_t weigh(const std::string&) const noexcept { return 1; }
};

TEST(WorkerQueue, AJobIsSeenBegunOnlyOnceItsTakingHasReturned) {
  for (const auto& [workers, jobs_per_take] :
       {std::pair<std::size_t, std::size_t>{1, 1}, {2, 1}, {1, 8}, {2, 8}}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers, " << jobs_per_take << " a take");
    std::atomic<bool> taken_8{false};
    std::atomic<bool> let_go{false};
    HeldTaker source{&taken_8, &let_go};
    WorkerQueue<HeldTaker> queue(
        source, {.items = 16, .weight = 100, .jobs_per_take = jobs_per_take}, workers);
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
}

// Job 0's making holds: no batch of 8 can be made while the one worker is
// busy with it. The consumer waits PATIENCE for a batch, then goes on with
// the job that has begun.
TEST(WorkerQueue, AConsumerWaitsForABatchNoLongerThanPatience) {
  std::atomic<bool> let_go{false};
  std::atomic<bool> held_too_long{false};
  HeldMaker source{&let_go, &held_too_long, 0};
  WorkerQueue<HeldMaker> queue(source, {.items = 16, .weight = 100, .wake_consumer_after = 8}, 1);
  const auto start = std::chrono::steady_clock::now();
  const int* begun = queue.next_begun();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_NE(begun, nullptr);
  EXPECT_EQ(*begun, 0);
  EXPECT_GE(waited, PATIENCE);
  EXPECT_FALSE(let_go.load());
  let_go.store(true);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(queue.next(), n);
  EXPECT_FALSE(held_too_long.load());
}

// Jobs 0 to 199, each a file of `size` bytes that its making opens with one
// of `descriptors` descriptors, admits, "reads" and closes. With fewer
// descriptors than workers, a making that finds none waits for a release;
// none may fail for want of one while another worker holds one. What is
// admitted and not yet handed out never passes the weight, but by the
// job the consumer waits for (and the item it has just been handed).
struct Files {
  using Job = int;
  using Item = std::expected<int, std::string>;
  std::size_t size;
  std::atomic<int> descriptors;
  std::atomic<WorkerQueue<Files>*> queue{nullptr};
  std::atomic<std::size_t> held{0};  // admitted, until the consumer is done with the item
  std::atomic<std::size_t> most_held{0};
  int next = 0;
  std::optional<int> take() noexcept {
    if (next == 200) return std::nullopt;
    return next++;
  }
  bool open() noexcept {
    for (int left = descriptors.load(); left > 0;) {
      if (descriptors.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
  }
  // Where none is left, once another worker has given one back; one more
  // try where none will.
  bool open_or_wait(WorkerQueue<Files>& q) noexcept {
    while (!open()) {
      if (!q.wait_for_release()) return open();
    }
    return true;
  }
  Item make(const int& n, Making& making) noexcept {
    WorkerQueue<Files>* q = nullptr;
    while ((q = queue.load()) == nullptr) std::this_thread::yield();
    if (!open_or_wait(*q)) return std::unexpected("no descriptor");
    if (!making.try_admit(size)) {
      descriptors.fetch_add(1);  // closed while it waits
      making.admit(size);
      if (!open_or_wait(*q)) return std::unexpected("no descriptor");
    }
    const std::size_t now = held.fetch_add(size) + size;
    for (std::size_t most = most_held.load(); now > most;) {
      if (most_held.compare_exchange_weak(most, now)) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (1 + n % 5)));
    descriptors.fetch_add(1);
    return n;
  }
  std::size_t weigh(const Item& item) const noexcept { return item ? size : 0; }
};

TEST(WorkerQueue, MakingsWaitForRoomAndForADescriptorAndNoneGoesWithoutOne) {
  struct Scarce {
    const char* name;
    std::size_t workers;
    int descriptors;
    std::size_t size;  // against a weight of 100
  };
  for (const Scarce& c : {Scarce{"room for all", 8, 8, 1}, Scarce{"one descriptor", 8, 1, 1},
                          Scarce{"room for 3 files", 8, 8, 30}, Scarce{"both scarce", 8, 2, 30},
                          Scarce{"a file larger than the weight", 4, 4, 150}}) {
    SCOPED_TRACE(c.name);
    Files source{.size = c.size, .descriptors = c.descriptors};
    WorkerQueue<Files> queue(source, {.items = 32, .weight = 100}, c.workers);
    source.queue.store(&queue);
    for (int n = 0; n < 200; ++n) {
      const auto item = queue.next();
      ASSERT_TRUE(item);
      ASSERT_EQ(*item, n);
      source.held.fetch_sub(c.size);
    }
    EXPECT_FALSE(queue.next());
    EXPECT_LE(source.most_held.load(), 100 + 2 * c.size);
    EXPECT_EQ(source.descriptors.load(), c.descriptors);
  }
}

// With no other worker that could give a descriptor back, a wait for a
// release does not wait.
TEST(WorkerQueue, AWaitForAReleaseWithNoOtherWorkerAtWorkEndsAtOnce) {
  struct Alone {
    using Job = int;
    using Item = bool;
    std::atomic<WorkerQueue<Alone>*> queue{nullptr};
    int next = 0;
    std::optional<int> take() noexcept {
      if (next == 3) return std::nullopt;
      return next++;
    }
    bool make(const int&) noexcept {
      WorkerQueue<Alone>* q = nullptr;
      while ((q = queue.load()) == nullptr) std::this_thread::yield();
      return q->wait_for_release();
    }
    std::size_t weigh(const bool&) const noexcept { return 1; }
  };
  for (const auto threading : {Threading::Worker, Threading::CallerOnly}) {
    Alone source;
    WorkerQueue<Alone> queue(source, {.items = 4, .weight = 100}, 1, threading);
    source.queue.store(&queue);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(queue.next(), false);
    EXPECT_FALSE(queue.next());
  }
}

// Many workers, of which at most `computing` compute at once.
TEST(WorkerQueue, AtMostTheComputingLimitOfMakingsComputeAtOnce) {
  struct Busy {
    using Job = int;
    using Item = int;
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    int next = 0;
    std::optional<int> take() noexcept {
      if (next == 100) return std::nullopt;
      return next++;
    }
    int make(const int& n, Making& making) noexcept {
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // a round trip
      const Making::Computing turn = making.compute();
      const int busy = ++now;
      for (int seen = most.load(); busy > seen && !most.compare_exchange_weak(seen, busy);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      --now;
      return n;
    }
    std::size_t weigh(const int&) const noexcept { return 1; }
  };
  Busy source;
  WorkerQueue<Busy> queue(source, {.items = 32, .weight = 1000, .computing = 2}, 8);
  for (int n = 0; n < 100; ++n) ASSERT_EQ(queue.next(), n);
  EXPECT_EQ(source.most.load(), 2);
}

}  // namespace
}  // namespace converter::platform
