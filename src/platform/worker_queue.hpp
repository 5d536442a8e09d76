// The one way work goes to other threads: jobs taken in order from a source
// and made into items on a few workers, a few jobs ahead of the one
// consumer, which gets the items in the order the jobs were taken. One
// worker takes at a time (a walk, the next stretch of a stream is taken in
// order); making items is what the workers do side by side. At most
// `items` jobs are taken and not handed out, the one handed out last
// counted until the consumer asks for the next, and the items that wait
// weigh at most about `weight`. The consumer can see a job as soon as its
// making has begun (next_begun), while its item is still being made. A
// consumer that has to wait may sleep until a batch of items is made, so
// that small items do not cost it a wake-up each, but never longer than
// PATIENCE once what it waits for is there. A job's making may count the
// memory it is about to fill against `weight` before it fills it, and wait
// for room (Making::admit), and take a turn among at most `computing`
// makings that keep a core busy (Making::compute), and a worker that finds
// no descriptor left may wait until another worker's file is closed
// (wait_for_release). Taking and making are noexcept: whatever fails on a
// worker travels to the consumer inside an item, as a value. When no
// thread can be started (or none is wanted), the consumer takes and makes,
// one job at a time, with the same items in the same order.
#pragma once

#include <algorithm>
#include <chrono>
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

// Workers worth starting: at most `wanted`, at most one per core, at least 1.
inline std::size_t workers_for(std::size_t wanted) noexcept {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                 std::max<std::size_t>(wanted, 1));
}

struct QueueLimits {
  std::size_t items;   // jobs taken and not handed out, at least 1
  std::size_t weight;  // ... and the weight of the items that wait (the last may pass it)
  // A waiting consumer is woken once this many items are made and wait
  // (or the queue is full, or the stream has ended), or PATIENCE after it
  // began to wait, once what it waits for is there. The read-ahead's 32
  // against 1: 0.95x the time for a rerun over 100,000 small files, 0.96x
  // for 100 MiB in 400 files, 0.97x to 1.03x for the bench's other cases
  // (5 pairs each).
  std::size_t wake_consumer_after = 1;
  // A worker takes up to this many jobs at once (at most MAX_JOBS_PER_TAKE),
  // so that small jobs do not make the workers queue up for the next one;
  // one at a time while items are heavy (the last one made weighed more
  // than an eighth of the weight spread over them). The read-ahead's 8
  // against 1: a run of 100,000 small files took 0.88x the time, fresh,
  // 0.97x as a rerun (the bench's default cases, 5 pairs each; the others
  // 0.97x to 1.21x, that much even for the one file, where both take alike:
  // the runs vary by as much).
  std::size_t jobs_per_take = 1;
  // At most this many makings compute at once (Making::compute), so that
  // workers that are many for the sake of the round trips they wait for do
  // not crowd the cores; 0: any number.
  std::size_t computing = 0;
};

inline constexpr std::size_t MAX_JOBS_PER_TAKE = 8;

// The longest a waiting consumer holds out for a batch once what it waits
// for is there.
inline constexpr std::chrono::milliseconds PATIENCE{20};
// The most items the consumer claims at one lock, to hand them out one by
// one without it. 8 against 1: 0.94x the time for a rerun over 400 files of
// one to six months, 0.96x for 100,000 small files, 0.97x to 1.04x for the
// bench's other cases (5 pairs each), which is near what the runs vary by.
inline constexpr std::size_t HAND_OUT_BATCH = 8;

// What a job's making may ask of its queue (Source::make(Job&, Making&)).
// Without threads, or once the queue is being destroyed, nothing is waited
// for.
class Making {
  struct Queue;

 public:
  // Counts `weight` more bytes as this job's, beside the items that wait
  // and what the other jobs in making count, and true, where they fit into
  // the queue's weight or every job before this one has been handed out
  // (the job the consumer waits for never waits); false, and nothing
  // counted, where they do not fit yet.
  bool try_admit(std::size_t weight) noexcept {
    return queue_ == nullptr || queue_->try_admit(number_, weight);
  }
  // Waits until `weight` more bytes fit (as try_admit) and counts them. The
  // caller holds nothing another job may wait for (a descriptor) meanwhile.
  void admit(std::size_t weight) noexcept {
    if (queue_ != nullptr) queue_->admit(number_, weight);
  }

  // A turn at the work that keeps a core busy; see compute().
  class Computing {
   public:
    Computing(Computing&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Computing(const Computing&) = delete;
    Computing& operator=(const Computing&) = delete;
    ~Computing() {
      if (queue_ != nullptr) queue_->end_computing();
    }

   private:
    friend class Making;
    explicit Computing(Queue* queue) noexcept : queue_(queue) {}
    Queue* queue_;
  };
  // Waits until fewer makings than the queue's `computing` limit compute,
  // and computes until the turn goes out of scope. The caller holds nothing
  // another job may wait for meanwhile.
  [[nodiscard]] Computing compute() noexcept {
    if (queue_ != nullptr) queue_->begin_computing();
    return Computing(queue_);
  }

 private:
  template <class>
  friend class WorkerQueue;
  struct Queue {
    virtual bool try_admit(std::size_t number, std::size_t weight) noexcept = 0;
    virtual void admit(std::size_t number, std::size_t weight) noexcept = 0;
    virtual void begin_computing() noexcept = 0;
    virtual void end_computing() noexcept = 0;

   protected:
    ~Queue() = default;
  };
  Making(Queue* queue, std::size_t number) noexcept : queue_(queue), number_(number) {}
  Queue* queue_;
  std::size_t number_;
};

// `Source` has the types Job and Item and three noexcept functions:
//   std::optional<Job> take()  the next job; nullopt at the end of the
//                              stream, and never called again after that.
//                              Called on one thread at a time.
//   Item make(Job&)            the job's item; called on any worker, while
//   or Item make(Job&, Making&)  the consumer may read the job: it may take
//                              from the job only what the consumer does
//                              not read (for instance what is dear to
//                              destroy, which then goes on the worker).
//   std::size_t weigh(const Item&)
template <class Source>
class WorkerQueue final : Making::Queue {
  using Job = typename Source::Job;
  using Item = typename Source::Item;

  // The job's item, made by the source's make(Job&, Making&) where it has one.
  static Item make_with(Source& source, Job& job, Making making) noexcept {
    if constexpr (requires { source.make(job, making); }) {
      static_assert(noexcept(source.make(job, making)), "making must not throw");
      return source.make(job, making);
    } else {
      static_assert(noexcept(source.make(job)), "making must not throw");
      return source.make(job);
    }
  }
  static_assert(noexcept(std::declval<Source&>().take()), "taking must not throw");
  static_assert(noexcept(std::declval<Source&>().weigh(std::declval<const Item&>())),
                "weighing must not throw");

 public:
  // `source` must outlive the queue. Up to `workers` threads are started;
  // with none, the consumer works by itself.
  WorkerQueue(Source& source, QueueLimits limits, std::size_t workers = 1,
              Threading threading = Threading::Worker) noexcept
      : source_(source), limits_(limits) {
    if (limits_.items == 0) limits_.items = 1;
    limits_.wake_consumer_after =
        std::clamp<std::size_t>(limits_.wake_consumer_after, 1, limits_.items);
    limits_.jobs_per_take = std::clamp<std::size_t>(limits_.jobs_per_take, 1, MAX_JOBS_PER_TAKE);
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
      stopping_ = true;
    }
    not_full_.notify_all();
    room_.notify_all();
    turn_.notify_all();
    workers_.clear();  // joins
  }

  // True when the items come from threads of their own.
  bool threaded() const noexcept { return !workers_.empty(); }

  // Called by a worker, in take() or make(), that found no descriptor left:
  // waits until another worker's making of a job ends or items leave the
  // queue, so that what they held may be free again, and true. False at
  // once, or as soon as it is so, when no other worker is at work: each
  // waits here or in Making::admit, holding nothing, since the last such
  // release, so none would be given back. Without threads, false.
  bool wait_for_release() noexcept {
    if (!slots_) return false;  // no worker: the consumer makes alone
    std::unique_lock lock(mutex_);
    if (stopping_ || in_work_ <= idle_ + release_waiters_ + 1) return false;
    const std::size_t seen = releases_;
    ++release_waiters_;
    room_.wait(lock, [&] { return stopping_ || releases_ != seen || none_at_work(); });
    // A release counts every waiter at work again.
    if (releases_ != seen) return !stopping_;
    --release_waiters_;
    return false;
  }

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
    if (handed_ < claimed_) return &*slot(handed_).job;
    std::unique_lock lock(mutex_);
    settle();
    wait_for_consumer(lock, Want::Job);
    if (head_ == taken_) return nullptr;
    claim();
    return &*slot(0).job;
  }

  // The next item in order; nullopt once the stream has ended.
  std::optional<Item> next() noexcept {
    if (workers_.empty()) {
      if (!next_begun()) return std::nullopt;
      Item item = make_with(source_, *pending_, Making(nullptr, 0));
      pending_.reset();
      return item;
    }
    if (handed_ == claimed_) {
      std::unique_lock lock(mutex_);
      settle();
      wait_for_consumer(lock, Want::Item);
      if (head_ == taken_) return std::nullopt;
      claim();
    }
    // A claimed item is the consumer's: no worker touches its place until
    // the next lock has freed it.
    Slot& handed = slot(handed_++);
    handed_weight_ += handed.weight;
    return std::move(handed.item);
  }

 private:
  // A job from its taking until the consumer asks for the item after its
  // own, and its item once it is made.
  struct Slot {
    std::optional<Job> job;
    bool begun = false;  // its making has begun
    std::optional<Item> item;
    std::size_t weight = 0;
    std::size_t admitted = 0;  // counted by its making until the item is made
  };

  // The place of job `number`, and of job head_ + n.
  Slot& slot_of(std::size_t number) const noexcept { return slots_[number % limits_.items]; }
  Slot& slot(std::size_t n) const noexcept { return slot_of(head_ + n); }

  // Claims the items made in order from head_ on, up to HAND_OUT_BATCH: the
  // consumer hands them out without the lock. mutex_ held.
  void claim() noexcept {
    while (claimed_ < HAND_OUT_BATCH && head_ + claimed_ < taken_ && slot(claimed_).item) {
      ++claimed_;
    }
  }

  // The items handed out since the last lock leave the queue, the one
  // handed out last too, as the consumer now asks for the next; mutex_ held.
  void settle() noexcept {
    if (handed_ == 0) {
      claimed_ = 0;
      return;
    }
    for (std::size_t n = 0; n < handed_; ++n) {
      slot(n).item.reset();
      slot(n).job.reset();
      slot(n).begun = false;
    }
    head_ += handed_;
    ready_ -= handed_;
    weight_ -= handed_weight_;
    claimed_ = handed_ = handed_weight_ = 0;
    if (workers_waiting_ > 0 && !full()) not_full_.notify_all();
    release();
  }

  // Items have been made or have left the queue: what their makings held is
  // free, and there may be room. Those that waited for either are at work
  // again until they wait anew. mutex_ held.
  void release() noexcept {
    ++releases_;
    if (idle_ + release_waiters_ == 0) return;
    idle_ = release_waiters_ = 0;
    room_.notify_all();
  }

  // Every worker at work waits for room or a release: none will come from a
  // worker. mutex_ held.
  bool none_at_work() const noexcept { return in_work_ == idle_ + release_waiters_; }

  // A worker at work begins to wait, holding nothing: those that wait for a
  // release learn when no worker is at work any more. mutex_ held.
  void went_idle() noexcept {
    if (release_waiters_ > 0 && none_at_work()) room_.notify_all();
  }

  bool try_admit(std::size_t number, std::size_t weight) noexcept override {
    const std::lock_guard lock(mutex_);
    return fits(number, weight);
  }

  // Whether `weight` more bytes for the making of job `number` fit, and if
  // so counts them. mutex_ held.
  bool fits(std::size_t number, std::size_t weight) noexcept {
    if (!stopping_ && number != head_ && weight_ + admitted_ + weight > limits_.weight) {
      return false;
    }
    admitted_ += weight;
    slot_of(number).admitted += weight;
    return true;
  }

  // A worker waiting for its turn stays at work: a turn comes as soon as a
  // computing making ends, which waits for nothing. A turn that ends wakes
  // one waiter, and a worker that comes for a turn may take it first: the
  // turn passes to whichever worker is running, without a thread switch
  // for each (handing each turn to the waiter whose job comes first, with
  // 32 workers, made a run of 100,000 small files take 2.0x the time of the
  // read-ahead with two workers).
  void begin_computing() noexcept override {
    std::unique_lock lock(mutex_);
    const auto turn = [&] {
      return stopping_ || limits_.computing == 0 || computing_ < limits_.computing;
    };
    if (!turn()) {
      ++computing_waiters_;
      turn_.wait(lock, turn);
      --computing_waiters_;
    }
    ++computing_;
  }

  void end_computing() noexcept override {
    const std::lock_guard lock(mutex_);
    --computing_;
    if (computing_waiters_ > 0) turn_.notify_one();
  }

  void admit(std::size_t number, std::size_t weight) noexcept override {
    std::unique_lock lock(mutex_);
    while (!fits(number, weight)) {
      ++idle_;
      went_idle();
      const std::size_t seen = releases_;
      room_.wait(lock, [&] { return stopping_ || releases_ != seen; });
      if (releases_ == seen) --idle_;  // stopping: not counted again by a release
    }
  }

  // What the consumer waits for: a job taken, or the item of head_.
  enum class Want { Nothing, Job, Item };

  // What the consumer waits for is there, or the stream has ended and
  // every item has been handed out. mutex_ held.
  bool there(Want want) const noexcept {
    if (head_ == taken_) return ended_;
    return want == Want::Job ? slot(0).begun : slot(0).item.has_value();
  }

  // Waits until what the consumer wants is there and a batch too, or
  // PATIENCE has passed and what it wants is there.
  void wait_for_consumer(std::unique_lock<std::mutex>& lock, Want want) noexcept {
    consumer_patient_ = true;
    const auto until = std::chrono::steady_clock::now() + PATIENCE;
    // A worker that wakes the consumer clears consumer_wants_, so that it
    // is woken once, not by every item made before it runs; it asks anew
    // after each wake.
    while (!(there(want) && (!consumer_patient_ || batch_there()))) {
      consumer_wants_ = want;
      if (!consumer_patient_) {
        not_empty_.wait(lock);
      } else if (not_empty_.wait_until(lock, until) == std::cv_status::timeout) {
        consumer_patient_ = false;
      }
    }
    consumer_wants_ = Want::Nothing;
  }

  // The consumer need not wait for more items: mutex_ held.
  bool batch_there() const noexcept {
    return ready_ >= limits_.wake_consumer_after || full() || ended_;
  }

  // Whether a worker that changed the queue wakes the consumer: it waits,
  // and may go now. mutex_ held.
  bool wake_consumer() noexcept {
    if (!consumer_may_go()) return false;
    consumer_wants_ = Want::Nothing;
    return true;
  }

  // What a worker that changed the queue tells: the waiting consumer may go.
  bool consumer_may_go() const noexcept {
    return consumer_wants_ != Want::Nothing && (!consumer_patient_ || batch_there()) &&
           there(consumer_wants_);
  }

  // A worker has made the last of the jobs it took (or took none): it is no
  // longer at work. mutex_ held.
  void leave_work() noexcept {
    --in_work_;
    went_idle();
  }

  bool full() const noexcept {
    return taken_ - head_ >= limits_.items || weight_ >= limits_.weight;
  }

  void run(std::stop_token stop) noexcept {
    std::optional<Job> jobs[MAX_JOBS_PER_TAKE];
    for (;;) {
      // One worker takes at a time, so that jobs are numbered in the order
      // they are taken.
      std::unique_lock take_lock(take_mutex_);
      std::size_t first = 0;
      std::size_t count = 0;
      {
        std::unique_lock lock(mutex_);
        if (full() && !stop.stop_requested() && !ended_) {
          ++workers_waiting_;
          not_full_.wait(lock, [&] { return stop.stop_requested() || ended_ || !full(); });
          --workers_waiting_;
        }
        if (stop.stop_requested() || ended_) return;
        ++in_work_;  // until its last job is made
        // Several jobs while items are light: jobs taken and not yet made
        // weigh on no limit.
        first = taken_;
        const bool light = last_weight_ * limits_.jobs_per_take <= limits_.weight / 8;
        count = std::min(light ? limits_.jobs_per_take : 1, limits_.items - (taken_ - head_));
      }
      // Only the consumer changes the queue meanwhile, and it only frees.
      std::size_t got = 0;
      while (got < count && (jobs[got] = source_.take())) ++got;
      bool wake = false;
      {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < got; ++i) slot_of(first + i).job = std::move(jobs[i]);
        taken_ += got;
        if (got < count) ended_ = true;
        if (got > 0) slot_of(first).begun = true;
        if (got == 0) leave_work();
        wake = wake_consumer();
      }
      take_lock.unlock();
      if (wake) not_empty_.notify_one();
      if (got < count) {
        not_full_.notify_all();  // the other workers end too
        if (got == 0) return;
      }
      // Each item goes to the consumer as soon as it is made, and the work
      // on the next job is marked begun at the same lock. The slots' jobs
      // stay until their items have been handed out.
      for (std::size_t i = 0; i < got; ++i) {
        Slot& slot = slot_of(first + i);
        Item item = make_with(source_, *slot.job, Making(this, first + i));
        const std::size_t weight = source_.weigh(item);
        {
          const std::lock_guard lock(mutex_);
          weight_ += weight;
          last_weight_ = weight;
          admitted_ -= slot.admitted;
          slot.admitted = 0;
          slot.weight = weight;
          slot.item.emplace(std::move(item));
          ++ready_;
          if (i + 1 < got) slot_of(first + i + 1).begun = true;
          if (i + 1 == got) leave_work();
          release();
          wake = wake_consumer();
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
  std::condition_variable room_;       // ... and here for room or a release
  std::condition_variable turn_;       // ... and here for a turn to compute
  // The jobs by number, in a ring of limits_.items places: jobs
  // [head_, taken_) are being made or wait with their items. Guarded by
  // mutex_, as are the fields below (ended_ alone is the consumer's when
  // there is no thread).
  std::unique_ptr<Slot[]> slots_;
  std::size_t head_ = 0;         // the next job to hand out
  std::size_t taken_ = 0;        // jobs taken
  std::size_t weight_ = 0;       // of the items that wait
  std::size_t ready_ = 0;        // items made and not handed out
  std::size_t last_weight_ = 0;  // of the item made last
  std::size_t admitted_ = 0;     // counted by jobs in making (Making::admit)
  std::size_t computing_ = 0;    // makings that compute (Making::compute)
  // Workers at work (from their taking to the making of their last job);
  // those of them that wait for room in admit() and for a release in
  // wait_for_release(), holding nothing, since the last release; those that
  // wait for a turn to compute; how many releases there have been.
  std::size_t in_work_ = 0;
  std::size_t idle_ = 0;
  std::size_t release_waiters_ = 0;
  std::size_t computing_waiters_ = 0;
  std::size_t releases_ = 0;
  bool stopping_ = false;
  // The consumer's own: items claimed at its last lock from head_ on, how
  // many of them it has handed out since, and their weight.
  std::size_t claimed_ = 0;
  std::size_t handed_ = 0;
  std::size_t handed_weight_ = 0;
  bool ended_ = false;
  Want consumer_wants_ = Want::Nothing;
  bool consumer_patient_ = true;  // still waiting for a batch
  int workers_waiting_ = 0;
  std::optional<Job> pending_;         // without threads: taken by next_begun()
  std::vector<std::jthread> workers_;  // last: joined before the fields above go
};

}  // namespace converter::platform
