// The one way work goes to other threads, and it keeps order: jobs taken
// from a source one at a time, made into items by a few workers side by
// side, handed out to the one consumer in the order they were taken. At
// most `items` jobs are taken and not handed out (the one handed out last
// counted until the consumer asks for the next). The consumer sees a job as
// soon as its making has begun (next_begun). Whatever fails on a worker
// travels to the consumer inside an item, as a value. Where no thread
// starts, or none is wanted, the consumer takes and makes by itself, with
// the same items in the same order. What else limits the work is a budget
// beside it (memory, compute, descriptors; WaitPlace), asked by the source.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/threading.hpp"

namespace converter::platform {

struct QueueLimits {
  std::size_t items;  // jobs taken and not handed out, at least 1
  // A worker takes up to this many jobs at once (at most MAX_JOBS_PER_TAKE)
  // while the item it made last was light (the source's light(), where it
  // has one): small jobs do not make the workers queue up for the next.
  std::size_t jobs_per_take = 1;
};
inline constexpr std::size_t MAX_JOBS_PER_TAKE = 8;
// Made items kept at one lock: on 100,000 small files 8 against 1 took 0.96x
// fresh, 0.92x as a rerun (bench/run-bench.sh 100:100000:40, 7 pairs).
inline constexpr std::size_t HAND_OUT_BATCH = 8;

// A budget's one lock and condition: changed(f) runs f at the lock and wakes
// every waiter; wait_then() waits for ready(), returns then() at the lock.
class WaitPlace {
 public:
  auto locked(auto f) const noexcept {
    const std::lock_guard lock(mutex_);
    return f();
  }
  void changed(auto f) noexcept {
    locked(f);
    changed_.notify_all();
  }
  auto wait_then(auto ready, auto then) noexcept {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, ready);
    return then();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

// `Source` has the types Job and Item and these noexcept functions:
// std::optional<Job> take(), the next job or nullopt at the end, on one
// thread at a time; Item make(Job&), on any worker, taking from the job
// only what the consumer does not read; optionally bool light(const Item&).
template <class Source>
class WorkerQueue final {
  using Job = typename Source::Job;
  using Item = typename Source::Item;
  static_assert(noexcept(std::declval<Source&>().take()), "taking must not throw");
  static_assert(noexcept(std::declval<Source&>().make(std::declval<Job&>())),
                "making must not throw");

 public:
  // `source` must outlive the queue; up to `workers` threads start.
  WorkerQueue(Source& source, QueueLimits limits, std::size_t workers = 1,
              Threading threading = Threading::Worker) noexcept
      : source_(source), limits_(limits) {
    limits_.items = std::max<std::size_t>(limits_.items, 1);
    limits_.jobs_per_take = std::clamp<std::size_t>(limits_.jobs_per_take, 1, MAX_JOBS_PER_TAKE);
    if (threading == Threading::CallerOnly || workers == 0) return;
    try {
      slots_ = std::make_unique<Slot[]>(limits_.items);
      workers_.reserve(workers);
      while (workers_.size() < workers) {
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
      }
    } catch (const std::exception&) {
      // Fewer threads than asked for (or no memory): those started work.
      if (workers_.empty()) slots_.reset();
    }
  }
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  // Stops the workers after the jobs in hand and joins them.
  ~WorkerQueue() {
    if (workers_.empty()) return;
    {
      const std::lock_guard lock(mutex_);  // so that no wait misses it
      for (auto& worker : workers_) worker.request_stop();
    }
    freed_.notify_all();
    workers_.clear();  // joins
  }

  bool threaded() const noexcept { return !workers_.empty(); }

  // Waits until the next job is taken and returns it (its item may still be
  // in the making); nullptr at the end. Valid until next().
  const Job* next_begun() noexcept {
    if (workers_.empty()) {
      if (!pending_ && !ended_) {
        pending_ = source_.take();
        ended_ = !pending_;
      }
      return pending_ ? &*pending_ : nullptr;
    }
    if (handed_ == kept_ && !refill(Want::Job)) return nullptr;
    return &*slot(head_ + handed_).job;
  }

  // The next item in order; nullopt once the stream has ended.
  std::optional<Item> next() noexcept {
    if (workers_.empty()) {
      if (!next_begun()) return std::nullopt;
      Item item = source_.make(*pending_);
      pending_.reset();
      return item;
    }
    if (handed_ == kept_ && !refill(Want::Item)) return std::nullopt;
    // A kept item is the consumer's: no worker touches its place.
    return std::move(slot(head_ + handed_++).item);
  }

 private:
  // A job from its taking until the consumer asks for the next item.
  struct Slot {
    std::optional<Job> job;
    bool begun = false;  // its making has begun
    std::optional<Item> item;
  };
  enum class Want { Nothing, Job, Item };

  Slot& slot(std::size_t number) const noexcept { return slots_[number % limits_.items]; }
  bool full() const noexcept { return taken_ - head_ >= limits_.items; }

  // At one lock: the items handed out leave the queue, the consumer waits
  // for what it wants and keeps the items made in order from head_ on, up
  // to HAND_OUT_BATCH. False at the end.
  bool refill(Want want) noexcept {
    std::unique_lock lock(mutex_);
    for (std::size_t n = 0; n < handed_; ++n) slot(head_ + n) = Slot{};
    head_ += handed_;
    if (handed_ > 0) freed_.notify_all();
    kept_ = handed_ = 0;
    wait_for(lock, want);
    while (kept_ < HAND_OUT_BATCH && head_ + kept_ < taken_ && slot(head_ + kept_).item) ++kept_;
    return head_ != taken_;
  }

  // What the consumer wants is there, or the end. mutex_ held (and below).
  bool wanted_is_there(Want want) const noexcept {
    if (head_ == taken_) return ended_;
    return want == Want::Job ? slot(head_).begun : slot(head_).item.has_value();
  }
  // A worker wakes the consumer that waits for what is now there: once, not
  // at every item made before it runs.
  bool consumer_may_go() noexcept {
    if (consumer_wants_ == Want::Nothing || !wanted_is_there(consumer_wants_)) return false;
    consumer_wants_ = Want::Nothing;
    return true;
  }

  // Waits until what the consumer wants is there.
  void wait_for(std::unique_lock<std::mutex>& lock, Want want) noexcept {
    while (!wanted_is_there(want)) {
      consumer_wants_ = want;
      made_.wait(lock);
    }
    consumer_wants_ = Want::Nothing;
  }

  void work(std::stop_token stop) noexcept {
    std::optional<Job> jobs[MAX_JOBS_PER_TAKE];
    bool light = true;  // the item this worker made last was
    for (;;) {
      // One worker takes at a time: jobs are numbered in taking order.
      std::unique_lock take_lock(take_mutex_);
      std::size_t first = 0, count = 0;
      {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return stop.stop_requested() || ended_ || !full(); });
        if (stop.stop_requested() || ended_) return;
        first = taken_;
        count = std::min(light ? limits_.jobs_per_take : 1, limits_.items - (taken_ - head_));
      }
      // Only the consumer changes the queue meanwhile, and it only frees.
      std::size_t got = 0;
      while (got < count && (jobs[got] = source_.take())) ++got;
      bool wake;
      {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < got; ++i) slot(first + i).job = std::move(jobs[i]);
        taken_ += got;
        if (got < count) ended_ = true;
        if (got > 0) slot(first).begun = true;
        wake = consumer_may_go();
      }
      take_lock.unlock();
      if (wake) made_.notify_one();
      // Each item goes out as soon as it is made, and the next job is marked
      // begun at the same lock.
      for (std::size_t i = 0; i < got; ++i) {
        Slot& made = slot(first + i);
        Item item = source_.make(*made.job);
        if constexpr (requires { source_.light(item); }) light = source_.light(item);
        {
          const std::lock_guard lock(mutex_);
          made.item.emplace(std::move(item));
          if (i + 1 < got) slot(first + i + 1).begun = true;
          wake = consumer_may_go();
        }
        if (wake) made_.notify_one();
      }
      if (got < count) return;
    }
  }

  Source& source_;
  QueueLimits limits_;

  std::mutex take_mutex_;  // held by the worker that takes the next jobs
  std::mutex mutex_;
  std::condition_variable made_;   // the consumer waits here for what it wants
  std::condition_variable freed_;  // workers wait here for a free place, the end or a stop
  // The jobs by number in a ring: [head_, taken_) are being made or wait
  // with their items. Guarded by mutex_, as are the fields below.
  std::unique_ptr<Slot[]> slots_;
  std::size_t head_ = 0, taken_ = 0;  // the next job to hand out, and jobs taken
  bool ended_ = false;
  Want consumer_wants_ = Want::Nothing;
  std::size_t kept_ = 0, handed_ = 0;  // the consumer's: kept at its last lock, handed out since
  std::optional<Job> pending_;         // without threads: taken by next_begun()
  std::vector<std::jthread> workers_;  // last: joined before the fields above go
};

}  // namespace converter::platform
