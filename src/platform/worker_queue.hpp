// A producer that runs a few items ahead of its consumer on a thread of its
// own. The queue is bounded by a number of items and by their summed weight;
// a side that had to sleep is woken once the other has moved a batch of
// items (or half the weight), so that small items do not cost a wake-up
// each. The producer is noexcept: whatever fails
// on its thread travels to the consumer inside an item, as a value. When no
// thread can be started (or none is wanted), next() runs the producer on the
// consumer's thread, one item at a time, with the same items in the same
// order.
#pragma once

#include <algorithm>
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

namespace converter::platform {

enum class Threading { Worker, CallerOnly };

struct QueueLimits {
  std::size_t items;   // at most this many items wait, at least 1
  std::size_t weight;  // ... and at most about this much weight (the last item may pass it)
  // The batch that wakes a sleeping side: the consumer once this many items
  // wait, the producer once this many places are free; 0 for half the items.
  std::size_t batch = 0;
};

// `Produce` returns the next item, or nullopt at the end of the stream; it is
// called on one thread at a time and is never called again after nullopt.
// `Weigh` tells an item's weight. Both must be noexcept.
template <class Item, class Produce, class Weigh>
class WorkerQueue {
  static_assert(noexcept(std::declval<Produce&>()()), "the producer must not throw");
  static_assert(noexcept(std::declval<Weigh&>()(std::declval<const Item&>())),
                "weighing must not throw");

 public:
  WorkerQueue(Produce produce, Weigh weigh, QueueLimits limits,
              Threading threading = Threading::Worker) noexcept
      : produce_(std::move(produce)), weigh_(std::move(weigh)), limits_(limits) {
    if (limits_.items == 0) limits_.items = 1;
    if (limits_.batch == 0) limits_.batch = limits_.items / 2;
    limits_.batch = std::clamp<std::size_t>(limits_.batch, 1, limits_.items);
    if (threading == Threading::CallerOnly) return;
    try {
      ring_ = std::make_unique<std::optional<Item>[]>(limits_.items);
      worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::exception&) {
      // No thread (or no memory for the ring): next() produces by itself.
      ring_.reset();
    }
  }
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  // Stops the producer after the item in hand and joins it; items produced
  // and not taken are destroyed.
  ~WorkerQueue() {
    if (!worker_.joinable()) return;
    {
      // The stop is requested under the lock so that no wait can miss it.
      const std::lock_guard lock(mutex_);
      worker_.request_stop();
    }
    not_full_.notify_one();
    worker_.join();
  }

  // True when the items come from a thread of their own.
  bool threaded() const noexcept { return worker_.joinable(); }

  // The next item in order; nullopt once the stream has ended.
  std::optional<Item> next() noexcept {
    if (!worker_.joinable()) {
      if (ended_) return std::nullopt;
      std::optional<Item> item = produce_();
      ended_ = !item;
      return item;
    }
    std::unique_lock lock(mutex_);
    if (count_ == 0 && !ended_) {
      consumer_waits_ = true;
      not_empty_.wait(lock, [this] { return ended_ || consumer_may_go(); });
      consumer_waits_ = false;
    }
    if (count_ == 0) return std::nullopt;
    std::optional<Item> item = std::move(ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % limits_.items;
    --count_;
    weight_ -= weigh_(*item);
    const bool wake = producer_waits_ && producer_may_go();
    lock.unlock();
    if (wake) not_full_.notify_one();
    return item;
  }

 private:
  bool full() const noexcept { return count_ >= limits_.items || weight_ >= limits_.weight; }
  // A batch of items waits, or more than half the weight.
  bool consumer_may_go() const noexcept {
    return count_ >= limits_.batch || weight_ > limits_.weight / 2;
  }
  // A batch of places is free, and at least half the weight.
  bool producer_may_go() const noexcept {
    return count_ + limits_.batch <= limits_.items && weight_ <= limits_.weight / 2;
  }

  void run(std::stop_token stop) noexcept {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (full() && !stop.stop_requested()) {
          producer_waits_ = true;
          not_full_.wait(lock, [&] { return stop.stop_requested() || producer_may_go(); });
          producer_waits_ = false;
        }
        if (stop.stop_requested()) break;
      }
      std::optional<Item> item = produce_();
      bool wake = false;
      {
        const std::lock_guard lock(mutex_);
        if (!item) {
          ended_ = true;
          wake = consumer_waits_;
        } else {
          weight_ += weigh_(*item);
          ring_[(head_ + count_) % limits_.items] = std::move(item);
          ++count_;
          wake = consumer_waits_ && consumer_may_go();
        }
      }
      if (wake) not_empty_.notify_one();
      if (!item) break;
    }
  }

  Produce produce_;
  Weigh weigh_;
  QueueLimits limits_;

  std::mutex mutex_;
  std::condition_variable not_empty_;  // the consumer waits here
  std::condition_variable not_full_;   // the producer waits here
  // The items waiting, a ring of limits_.items; guarded by mutex_, as are
  // the fields below (ended_ alone is the consumer's when there is no thread).
  std::unique_ptr<std::optional<Item>[]> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t weight_ = 0;
  bool ended_ = false;
  bool consumer_waits_ = false;
  bool producer_waits_ = false;
  std::jthread worker_;  // last: joined before the fields above go
};

}  // namespace converter::platform
