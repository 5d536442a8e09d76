// The one way work goes to other threads: jobs taken in order from a source
// and made into items on a few workers, a few jobs ahead of the one
// consumer, which gets the items in the order the jobs were taken. One
// worker takes at a time (a walk, the next stretch of a stream is taken in
// order); making items is what the workers do side by side. At most
// `items` jobs are taken and not handed out, the one handed out last
// counted until the consumer asks for the next, and the items that wait
// weigh at most about `weight`. The consumer can see a job as soon as it is
// taken (next_begun), while its item is still being made. Taking and making
// are noexcept: whatever fails on a worker travels to the consumer inside an
// item, as a value. When no thread can be started (or none is wanted), the
// consumer takes and makes, one job at a time, with the same items in the
// same order.
#pragma once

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
  std::size_t items;   // jobs taken and not handed out, at least 1
  std::size_t weight;  // ... and the weight of the items that wait (the last may pass it)
};

// `Source` has the types Job and Item and three noexcept functions:
//   std::optional<Job> take()  the next job; nullopt at the end of the
//                              stream, and never called again after that.
//                              Called on one thread at a time.
//   Item make(const Job&)      the job's item; called on any worker, while
//                              the consumer may read the job.
//   std::size_t weigh(const Item&)
template <class Source>
class WorkerQueue {
  using Job = typename Source::Job;
  using Item = typename Source::Item;
  static_assert(noexcept(std::declval<Source&>().take()), "taking must not throw");
  static_assert(noexcept(std::declval<Source&>().make(std::declval<const Job&>())),
                "making must not throw");
  static_assert(noexcept(std::declval<Source&>().weigh(std::declval<const Item&>())),
                "weighing must not throw");

 public:
  // `source` must outlive the queue. Up to `workers` threads are started;
  // with none, the consumer works by itself.
  WorkerQueue(Source& source, QueueLimits limits, std::size_t workers = 1,
              Threading threading = Threading::Worker) noexcept
      : source_(source), limits_(limits) {
    if (limits_.items == 0) limits_.items = 1;
    if (threading == Threading::CallerOnly || workers == 0) return;
    try {
      slots_ = std::make_unique<Slot[]>(limits_.items);
      workers_.reserve(workers);
      while (workers_.size() < workers) {
        workers_.emplace_back([this](std::stop_token stop) { run(stop); });
      }
    } catch (const std::exception&) {
      // Fewer threads than asked for (or no memory for the slots): those
      // started do the work; with none, the consumer does it by itself.
      if (workers_.empty()) slots_.reset();
    }
  }
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  // Stops the workers after the jobs in hand and joins them; items made
  // and not handed out are destroyed.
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

  // Waits until the next job is taken and returns it; its item may still
  // be in the making, and next() waits for it. nullptr once the stream has
  // ended and every item has been handed out. Valid until next().
  const Job* next_begun() noexcept {
    if (workers_.empty()) {
      if (!pending_ && !ended_) {
        pending_ = source_.take();
        ended_ = !pending_;
      }
      return pending_ ? &*pending_ : nullptr;
    }
    std::unique_lock lock(mutex_);
    free_handed_out();
    wait_for_consumer(lock, Want::Job, [this] { return head_ < taken_ || ended_; });
    return head_ < taken_ ? &*slots_[head_ % limits_.items].job : nullptr;
  }

  // The next item in order; nullopt once the stream has ended.
  std::optional<Item> next() noexcept {
    if (workers_.empty()) {
      if (!next_begun()) return std::nullopt;
      Item item = source_.make(*pending_);
      pending_.reset();
      return item;
    }
    std::unique_lock lock(mutex_);
    free_handed_out();
    Slot& slot = slots_[head_ % limits_.items];
    wait_for_consumer(lock, Want::Item,
                      [&] { return slot.item.has_value() || (ended_ && head_ == taken_); });
    if (!slot.item) return std::nullopt;
    weight_ -= slot.weight;
    handed_out_ = true;
    if (workers_waiting_ > 0 && !full()) not_full_.notify_all();
    // The slot's item stays until the place is freed.
    return std::move(slot.item);
  }

 private:
  // A job from its taking until the consumer asks for the item after its
  // own, and its item once it is made.
  struct Slot {
    std::optional<Job> job;
    std::optional<Item> item;
    std::size_t weight = 0;
  };

  // The place of the item handed out last is free once the consumer asks
  // for the next; mutex_ held.
  void free_handed_out() noexcept {
    if (!handed_out_) return;
    Slot& slot = slots_[head_ % limits_.items];
    slot.item.reset();
    slot.job.reset();
    ++head_;
    handed_out_ = false;
    if (workers_waiting_ > 0 && !full()) not_full_.notify_all();
  }

  // What the consumer waits for: a job taken, or the item of head_.
  enum class Want { Nothing, Job, Item };

  template <class Ready>
  void wait_for_consumer(std::unique_lock<std::mutex>& lock, Want want, Ready ready) noexcept {
    if (ready()) return;
    consumer_wants_ = want;
    not_empty_.wait(lock, ready);
    consumer_wants_ = Want::Nothing;
  }

  bool full() const noexcept {
    return taken_ - head_ >= limits_.items || weight_ >= limits_.weight;
  }

  void run(std::stop_token stop) noexcept {
    for (;;) {
      // One worker takes at a time, so that jobs are numbered in the order
      // they are taken.
      std::unique_lock take_lock(take_mutex_);
      {
        std::unique_lock lock(mutex_);
        if (full() && !stop.stop_requested() && !ended_) {
          ++workers_waiting_;
          not_full_.wait(lock, [&] { return stop.stop_requested() || ended_ || !full(); });
          --workers_waiting_;
        }
        if (stop.stop_requested() || ended_) return;
      }
      // Only the consumer changes the queue meanwhile, and it only frees.
      std::optional<Job> job = source_.take();
      Slot* slot = nullptr;
      bool wake = false;
      {
        const std::lock_guard lock(mutex_);
        if (job) {
          slot = &slots_[taken_ % limits_.items];
          slot->job = std::move(job);
          ++taken_;
        } else {
          ended_ = true;
        }
        // With the end, whatever the consumer waits for is told.
        wake = consumer_wants_ == Want::Job || (!slot && consumer_wants_ != Want::Nothing);
      }
      take_lock.unlock();
      if (wake) not_empty_.notify_one();
      if (!slot) {
        not_full_.notify_all();  // the other workers end too
        return;
      }
      // The slot's job stays until its item has been handed out.
      Item item = source_.make(*slot->job);
      const std::size_t weight = source_.weigh(item);
      {
        const std::lock_guard lock(mutex_);
        weight_ += weight;
        slot->weight = weight;
        slot->item.emplace(std::move(item));
        wake = consumer_wants_ == Want::Item && slot == &slots_[head_ % limits_.items];
      }
      if (wake) not_empty_.notify_one();
    }
  }

  Source& source_;
  QueueLimits limits_;

  std::mutex take_mutex_;  // held by the worker that takes the next job
  std::mutex mutex_;
  std::condition_variable not_empty_;  // the consumer waits here
  std::condition_variable not_full_;   // workers wait here
  // The jobs by number, in a ring of limits_.items places: jobs
  // [head_, taken_) are being made or wait with their items. Guarded by
  // mutex_, as are the fields below (ended_ alone is the consumer's when
  // there is no thread).
  std::unique_ptr<Slot[]> slots_;
  std::size_t head_ = 0;     // the next job to hand out
  std::size_t taken_ = 0;    // jobs taken
  std::size_t weight_ = 0;   // of the items that wait
  bool handed_out_ = false;  // the item of head_ has been handed out
  bool ended_ = false;
  Want consumer_wants_ = Want::Nothing;
  int workers_waiting_ = 0;
  std::optional<Job> pending_;         // without threads: taken by next_begun()
  std::vector<std::jthread> workers_;  // last: joined before the fields above go
};

}  // namespace converter::platform
