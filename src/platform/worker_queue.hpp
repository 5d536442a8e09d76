// Items made a few ahead of their consumer on threads of their own, handed
// out in the order their jobs were taken. A job is taken by one worker at a
// time, in order (a walk, the next stretch of a stream); making the item of
// a job is what the workers do side by side. The queue is bounded by a
// number of items and by their summed weight; a side that had to sleep is
// woken once the other has moved a batch of items (or half the weight), so
// that small items do not cost a wake-up each, but the consumer waits for a
// batch no longer than PATIENCE: an item that is there reaches it within
// that time. A consumer that tells when work on an item begins can wait for
// that (next_begun). Taking and making are noexcept: whatever fails on a
// worker travels to the consumer inside an item, as a value. When no thread
// can be started (or none is wanted), next() takes and makes on the
// consumer's thread, one item at a time, with the same items in the same
// order.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace converter::platform {

enum class Threading { Worker, CallerOnly };

// Workers worth starting: at most `wanted`, at most one per core, at least 1.
inline std::size_t workers_for(std::size_t wanted) noexcept {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                 std::max<std::size_t>(wanted, 1));
}

struct QueueLimits {
  std::size_t items;   // at most this many items wait or are being made, at least 1
  std::size_t weight;  // ... and at most about this much weight waits (the last item may pass it)
  // The batch that wakes a sleeping side: the consumer once this many items
  // wait, a worker once this many places are free; 0 for half the items.
  std::size_t batch = 0;
  // The jobs a worker takes at once, 1 to MAX_TAKE; one at a time while
  // items are heavy (see WorkerQueue::run).
  std::size_t take = 1;
};

inline constexpr std::size_t MAX_TAKE = 8;
// The longest a waiting consumer holds out for a batch once its next item
// (or, for next_begun, the work on it) is there.
inline constexpr std::chrono::milliseconds PATIENCE{20};

// `Source` has the types Job and Item and three noexcept functions:
//   std::optional<Job> take()  the next job; nullopt at the end of the
//                              stream, and never called again after that.
//                              Called on one thread at a time.
//   Item make(Job&&)           the job's item; called on any worker.
//   std::size_t weigh(const Item&)
// A source whose work cannot be split does it all in take() (its Job is
// the item) and runs on one worker.
template <class Source>
class WorkerQueue {
  using Job = typename Source::Job;
  using Item = typename Source::Item;
  static_assert(noexcept(std::declval<Source&>().take()), "taking must not throw");
  static_assert(noexcept(std::declval<Source&>().make(std::declval<Job&&>())),
                "making must not throw");
  static_assert(noexcept(std::declval<Source&>().weigh(std::declval<const Item&>())),
                "weighing must not throw");

 public:
  // `source` must outlive the queue. Up to `workers` threads are started;
  // with none, next() works by itself.
  WorkerQueue(Source& source, QueueLimits limits, std::size_t workers = 1,
              Threading threading = Threading::Worker) noexcept
      : source_(source), limits_(limits) {
    if (limits_.items == 0) limits_.items = 1;
    if (limits_.batch == 0) limits_.batch = limits_.items / 2;
    limits_.batch = std::clamp<std::size_t>(limits_.batch, 1, limits_.items);
    limits_.take = std::clamp<std::size_t>(limits_.take, 1, MAX_TAKE);
    if (threading == Threading::CallerOnly || workers == 0) return;
    try {
      ring_ = std::make_unique<std::optional<Item>[]>(limits_.items);
      begun_ = std::make_unique<bool[]>(limits_.items);
      workers_.reserve(workers);
      while (workers_.size() < workers) {
        workers_.emplace_back([this](std::stop_token stop) { run(stop); });
      }
    } catch (const std::exception&) {
      // Fewer threads than asked for (or no memory for the ring): those
      // started do the work; with none, next() does it by itself.
      if (workers_.empty()) {
        ring_.reset();
        begun_.reset();
      }
    }
  }
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  // Stops the workers after the items in hand and joins them; items made
  // and not taken are destroyed.
  ~WorkerQueue() {
    if (workers_.empty()) return;
    {
      // The stop is requested under the lock so that no wait can miss it.
      const std::lock_guard lock(mutex_);
      for (auto& worker : workers_) worker.request_stop();
    }
    not_full_.notify_all();
    workers_.clear();  // joins
  }

  // True when the items come from threads of their own.
  bool threaded() const noexcept { return !workers_.empty(); }

  // Waits until the next item is there or its making has begun: true, and
  // next() then hands it out (waiting for it); false once the stream has
  // ended and every item has been handed out. Without threads the next job
  // is taken here and made by next().
  bool next_begun() noexcept {
    if (workers_.empty()) {
      if (pending_) return true;
      if (ended_) return false;
      pending_ = source_.take();
      if (!pending_) ended_ = true;
      return pending_.has_value();
    }
    if (handed_ < claimed_) return true;
    std::unique_lock lock(mutex_);
    settle();
    wait(lock, Want::Begun);
    return head_ != taken_;
  }

  // The next item in order; nullopt once the stream has ended.
  std::optional<Item> next() noexcept {
    if (workers_.empty()) {
      if (!next_begun()) return std::nullopt;
      std::optional<Job> job = std::exchange(pending_, std::nullopt);
      return source_.make(std::move(*job));
    }
    // Items claimed at the last lock are taken without it.
    if (handed_ < claimed_) return hand_out();
    std::unique_lock lock(mutex_);
    settle();
    wait(lock, Want::Item);
    if (head_ == taken_) return std::nullopt;  // ended, and everything handed out
    // Up to MAX_TAKE items that are there, in order.
    while (claimed_ < MAX_TAKE && head_ + claimed_ < taken_ &&
           ring_[(head_ + claimed_) % limits_.items]) {
      ++claimed_;
    }
    lock.unlock();
    return hand_out();
  }

 private:
  // The next claimed item. Its place in the ring is the consumer's until the
  // next lock: no worker writes there before head_ has passed it.
  std::optional<Item> hand_out() noexcept {
    const std::size_t at = (head_ + handed_) % limits_.items;
    std::optional<Item> item = std::move(ring_[at]);
    ring_[at].reset();
    begun_[at] = false;
    ++handed_;
    handed_weight_ += source_.weigh(*item);
    return item;
  }

  // What a waiting consumer waits for: its next item, or the work on it.
  enum class Want { Item, Begun };

  // The items handed out since the last lock leave the ring; mutex_ held.
  void settle() noexcept {
    head_ += handed_;
    ready_ -= handed_;
    weight_ -= handed_weight_;
    claimed_ = handed_ = handed_weight_ = 0;
    if (workers_waiting_ > 0 && workers_may_go()) not_full_.notify_all();
  }

  // Waits until the consumer may go for `want`: at once when a batch is
  // there, else once its next item (or the work on it) is there and it has
  // waited PATIENCE for more.
  void wait(std::unique_lock<std::mutex>& lock, Want want) noexcept {
    if (consumer_may_go(want, false)) return;
    consumer_waits_ = true;
    consumer_wants_ = want;
    if (!not_empty_.wait_for(lock, PATIENCE, [&] { return consumer_may_go(want, false); })) {
      consumer_patient_ = false;
      not_empty_.wait(lock, [&] { return consumer_may_go(want, true); });
      consumer_patient_ = true;
    }
    consumer_waits_ = false;
  }

  bool full() const noexcept {
    return taken_ - head_ >= limits_.items || weight_ >= limits_.weight;
  }
  // A batch of items waits, the next one first (or more than half the
  // weight, or every item still to come); `now`: the next item (for
  // Want::Begun, the work on it) alone will do. Or the stream has ended and
  // every item has been handed out.
  bool consumer_may_go(Want want, bool now) const noexcept {
    if (head_ == taken_) return ended_;
    const std::size_t at = head_ % limits_.items;
    if (now && want == Want::Begun && begun_[at]) return true;
    if (!ring_[at]) return false;
    return now || ready_ >= limits_.batch || weight_ > limits_.weight / 2 ||
           (ended_ && ready_ == taken_ - head_);
  }
  // What a worker that changed the ring tells: the waiting consumer may go.
  bool consumer_may_go_now() const noexcept {
    return consumer_waits_ && consumer_may_go(consumer_wants_, !consumer_patient_);
  }
  // A batch of places is free, and at least half the weight.
  bool workers_may_go() const noexcept {
    return taken_ - head_ + limits_.batch <= limits_.items && weight_ <= limits_.weight / 2;
  }

  void run(std::stop_token stop) noexcept {
    std::optional<Job> jobs[MAX_TAKE];
    for (;;) {
      // One worker takes at a time, so that jobs are numbered in the order
      // they are taken; a few at once, so that small jobs do not make the
      // workers queue up for the next one. While items are heavy, one at a
      // time: jobs taken and not yet made weigh on no limit.
      std::unique_lock take_lock(take_mutex_);
      std::size_t first = 0;
      std::size_t count = 0;
      {
        std::unique_lock lock(mutex_);
        if (full() && !stop.stop_requested() && !ended_) {
          ++workers_waiting_;
          not_full_.wait(lock, [&] { return stop.stop_requested() || workers_may_go(); });
          --workers_waiting_;
        }
        if (stop.stop_requested() || ended_) return;
        first = taken_;
        const bool heavy = last_weight_ * MAX_TAKE > limits_.weight / 8;
        count = std::min(heavy ? 1 : limits_.take, limits_.items - (taken_ - head_));
        taken_ += count;
      }
      std::size_t got = 0;
      while (got < count && (jobs[got] = source_.take())) ++got;
      bool wake = false;
      {
        const std::lock_guard lock(mutex_);
        if (got < count) {
          taken_ -= count - got;
          ended_ = true;
        }
        if (got > 0) begun_[first % limits_.items] = true;
        wake = consumer_may_go_now();
      }
      if (wake) not_empty_.notify_one();
      take_lock.unlock();
      // Each item goes to the consumer as soon as it is made, and the work
      // on the next one is marked begun at the same lock.
      for (std::size_t i = 0; i < got; ++i) {
        std::optional<Item> item(source_.make(std::move(*jobs[i])));
        jobs[i].reset();
        {
          const std::lock_guard lock(mutex_);
          last_weight_ = source_.weigh(*item);
          weight_ += last_weight_;
          ring_[(first + i) % limits_.items] = std::move(item);
          ++ready_;
          if (i + 1 < got) begun_[(first + i + 1) % limits_.items] = true;
          wake = consumer_may_go_now();
        }
        if (wake) not_empty_.notify_one();
      }
    }
  }

  Source& source_;
  QueueLimits limits_;

  std::mutex take_mutex_;  // held by the worker that takes the next job
  std::mutex mutex_;
  std::condition_variable not_empty_;  // the consumer waits here
  std::condition_variable not_full_;   // workers wait here
  // The items, a ring of limits_.items places by job number: jobs
  // [head_, taken_) are being made or wait in their place. Guarded by
  // mutex_, as are the fields below (ended_ alone is the consumer's when
  // there is no thread).
  std::unique_ptr<std::optional<Item>[]> ring_;
  std::unique_ptr<bool[]> begun_;  // by job number: its making has begun
  std::size_t head_ = 0;           // the next job to hand out
  std::size_t taken_ = 0;          // jobs taken
  std::size_t ready_ = 0;          // items made and not handed out
  std::size_t weight_ = 0;
  std::size_t last_weight_ = 0;  // of the item made last
  // The consumer's own: items claimed at its last lock, those of them
  // handed out since, and their weight.
  std::size_t claimed_ = 0;
  std::size_t handed_ = 0;
  std::size_t handed_weight_ = 0;
  bool ended_ = false;
  bool consumer_waits_ = false;
  Want consumer_wants_ = Want::Item;
  bool consumer_patient_ = true;  // still waiting for a batch
  std::optional<Job> pending_;    // without threads: taken by next_begun()
  int workers_waiting_ = 0;
  std::vector<std::jthread> workers_;  // last: joined before the fields above go
};

}  // namespace converter::platform
