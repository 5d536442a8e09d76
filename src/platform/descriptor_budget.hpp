// The descriptors (on Windows, handles) the process may hold, sized once
// from its limit: whatever the run opens and keeps open a while (the walk's
// folders, the input files being read, log.txt, the working folder and the
// summary file of the write phase) is paid from it before it is opened and
// given back when it is closed, so that no open finds the process out of
// descriptors while the run still holds ones it will free.
//
// Payers that work ahead of a consumer taking numbered jobs in order leave
// RESERVE descriptors free (one fewer than the budget, where it is smaller)
// for the job the consumer waits for, which may take the last one: the job
// that holds the consumer up never waits for the jobs behind it. A payer
// that is no such job (the consumer itself, the logger, the write phase)
// pays as the front (FRONT). Every pay and return takes the one mutex: with
// atomic counts and the mutex only where someone waits, 100,000 small files
// took 0.98x the time fresh and 1.23x as a rerun (bench/run-bench.sh
// 100:100000:40, 7 pairs), so that is not done.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "platform/worker_queue.hpp"

namespace converter::platform {

class DescriptorBudget {
 public:
  // Left free by payers ahead of the front: the front's own file, and one
  // for the consumer, which reads a large file itself.
  static constexpr std::size_t RESERVE = 2;
  // The job of a payer that always counts as the front.
  static constexpr std::size_t FRONT = std::numeric_limits<std::size_t>::max();

  // How long a payer holds what it pays for: a file being read is closed
  // soon (Short); a folder being listed, log.txt or the working folder stay
  // open a while (Long).
  enum class Hold { Short, Long };

  // A budget of fewer than two (a limit below seven) limits nothing: every
  // open is tried, and one that finds no descriptor fails as an open does.
  explicit DescriptorBudget(std::size_t count) noexcept
      : free_(std::ptrdiff_t(count)),
        count_(count),
        reserve_(std::ptrdiff_t(count > RESERVE ? RESERVE
                                : count > 0     ? count - 1
                                                : 0)),
        limits_(count >= 2) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // The process's: its descriptor limit less those open at the first call
  // and one to spare for what the library opens now and then (a path too
  // long for one call is opened a folder at a time). Implemented once per
  // OS.
  static DescriptorBudget& process() noexcept;

  // One descriptor paid for, given back when this goes; or none, as made
  // by default. Move-only.
  class Paid {
   public:
    Paid() noexcept = default;
    Paid(Paid&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), hold_(other.hold_) {}
    Paid& operator=(Paid&& other) noexcept {
      if (this != &other) {
        give_back();
        budget_ = std::exchange(other.budget_, nullptr);
        hold_ = other.hold_;
      }
      return *this;
    }
    Paid(const Paid&) = delete;
    Paid& operator=(const Paid&) = delete;
    ~Paid() { give_back(); }

   private:
    friend class DescriptorBudget;
    Paid(DescriptorBudget* budget, Hold hold) noexcept : budget_(budget), hold_(hold) {}
    void give_back() noexcept {
      if (budget_ != nullptr) std::exchange(budget_, nullptr)->give_back(hold_);
    }
    DescriptorBudget* budget_ = nullptr;
    Hold hold_ = Hold::Short;
  };

  // One descriptor for job `job`, where one may be had now.
  std::optional<Paid> try_pay(std::size_t job = FRONT, Hold hold = Hold::Short) noexcept {
    return place_.locked([&]() -> std::optional<Paid> {
      if (!may_pay(job)) return std::nullopt;
      return take(hold);
    });
  }
  // One descriptor for job `job`, once one may be had. The caller holds
  // nothing another payer waits for meanwhile.
  Paid pay(std::size_t job = FRONT, Hold hold = Hold::Short) noexcept {
    return place_.wait_then([&] { return may_pay(job); }, [&] { return take(hold); });
  }
  // The consumer now waits for job `job`.
  void move_front(std::size_t job) noexcept {
    place_.changed([&] { front_ = job; });
  }
  // Every payer counts as the front from now on (the consumer is gone).
  void everyone_front() noexcept { move_front(FRONT); }

  // Fewer than the reserve are free: a folder listing is better read into
  // memory and closed than kept open.
  bool scarce() const noexcept {
    return place_.locked([&] { return limits_ && free_ < reserve_; });
  }
  std::size_t count() const noexcept { return count_; }

  // An open found the process out of descriptors although it was paid for
  // (another part of the process, or the system's table, took them): waits
  // until a descriptor held Short is given back and true, or false at once
  // where none is held so. The caller gives its own back first.
  bool wait_for_return() noexcept {
    // The first look, at the same lock as the wait, notes what there is.
    std::optional<std::size_t> seen;
    bool held = true;
    place_.wait_then(
        [&] {
          if (!seen) {
            held = held_short_ > 0;
            seen = returns_;
          }
          return !held || returns_ != *seen;
        },
        [] {});
    return held;
  }

 private:
  // At the place's lock.
  bool may_pay(std::size_t job) const noexcept {
    if (!limits_) return true;
    const bool front = job == FRONT || front_ == FRONT || job == front_;
    return free_ > (front ? 0 : reserve_);
  }
  // At the place's lock.
  Paid take(Hold hold) noexcept {
    --free_;
    if (hold == Hold::Short) ++held_short_;
    return Paid(this, hold);
  }
  void give_back(Hold hold) noexcept {
    place_.changed([&] {
      ++free_;
      if (hold == Hold::Short) {
        --held_short_;
        ++returns_;
      }
    });
  }

  // pay() and wait_for_return() wait here for a descriptor given back, or
  // for the front to move to their job; it guards the fields below.
  WaitPlace place_;
  std::ptrdiff_t free_;  // below 0 only where the budget limits nothing
  const std::size_t count_;
  const std::ptrdiff_t reserve_;
  const bool limits_;
  std::size_t front_ = FRONT;
  std::size_t held_short_ = 0;
  std::size_t returns_ = 0;  // of descriptors held Short
};

}  // namespace converter::platform
