// The cores' budget: work that keeps a core busy takes a turn, and at most
// as many turns are out at once as the budget was sized with (the process's
// cores, platform::cores()), so that workers that are many for the sake of
// the round trips they wait for do not crowd the cores. A turn that ends
// goes to whichever waiter takes the lock first.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/worker_queue.hpp"

namespace converter::platform {

class ComputeBudget {
 public:
  explicit ComputeBudget(std::size_t turns) noexcept : free_(turns > 0 ? turns : 1) {}
  ComputeBudget(const ComputeBudget&) = delete;
  ComputeBudget& operator=(const ComputeBudget&) = delete;

  // A turn, held until it goes out of scope.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (budget_ != nullptr) budget_->place_.changed([this] { ++budget_->free_; });
    }

   private:
    friend class ComputeBudget;
    explicit Turn(ComputeBudget* budget) noexcept : budget_(budget) {}
    ComputeBudget* budget_;
  };

  // Waits until a turn is free and takes it. The caller holds nothing
  // another waiter may need meanwhile.
  [[nodiscard]] Turn take() noexcept {
    place_.wait_then([&] { return free_ > 0; }, [&] { --free_; });
    return Turn(this);
  }

 private:
  WaitPlace place_;  // take() waits here for a turn; it guards free_
  std::size_t free_;
};

}  // namespace converter::platform
