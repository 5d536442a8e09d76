// The cores' budget: work that keeps a core busy takes a turn, and at most
// as many turns are out at once as the budget was sized with (the process's
// cores, platform::cores()), so that workers that are many for the sake of
// the round trips they wait for do not crowd the cores. A turn that ends
// goes to whichever waiter the system wakes first.
#pragma once

#include <cstddef>
#include <semaphore>
#include <utility>

namespace converter::platform {

class ComputeBudget {
 public:
  explicit ComputeBudget(std::size_t turns) noexcept
      : turns_(std::ptrdiff_t(turns > 0 ? turns : 1)) {}
  ComputeBudget(const ComputeBudget&) = delete;
  ComputeBudget& operator=(const ComputeBudget&) = delete;

  // A turn, held until it goes out of scope.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (budget_ != nullptr) budget_->turns_.release();
    }

   private:
    friend class ComputeBudget;
    explicit Turn(ComputeBudget* budget) noexcept : budget_(budget) {}
    ComputeBudget* budget_;
  };

  // Waits until a turn is free and takes it. The caller holds nothing
  // another waiter may need meanwhile.
  [[nodiscard]] Turn take() noexcept {
    turns_.acquire();
    return Turn(this);
  }

 private:
  std::counting_semaphore<> turns_;
};

}  // namespace converter::platform
