// The bytes read ahead of a consumer that takes numbered jobs in order,
// counted against a window before they are filled: at most `window` bytes,
// but for the job the consumer waits for, which always fits, so that the
// window never holds the consumer up. The bytes of a job leave the window
// when the consumer takes its item.
#pragma once

#include <cstddef>

#include "platform/worker_queue.hpp"

namespace converter::platform {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t window) noexcept : window_(window) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts `bytes` as job `job`'s and true, where they fit; false and
  // nothing counted where they do not yet.
  bool try_admit(std::size_t job, std::size_t bytes) noexcept {
    return place_.locked([&] { return fits(job, bytes); });
  }
  // Waits until `bytes` fit for job `job` and counts them. The caller holds
  // nothing another job may wait for meanwhile.
  void admit(std::size_t job, std::size_t bytes) noexcept {
    place_.wait_then([&] { return fits(job, bytes); }, [] {});
  }
  // The consumer took `bytes` out of the window and waits for job `next`
  // from now on.
  void handed_out(std::size_t bytes, std::size_t next) noexcept {
    place_.changed([&] {
      used_ -= bytes;
      front_ = next;
    });
  }
  // Every job fits from now on: the consumer is gone, no one waits.
  void open() noexcept {
    place_.changed([&] { open_ = true; });
  }

 private:
  // Counts them where they fit; at the place's lock.
  bool fits(std::size_t job, std::size_t bytes) noexcept {
    if (!open_ && job != front_ && used_ + bytes > window_) return false;
    used_ += bytes;
    return true;
  }

  const std::size_t window_;
  // admit() waits here for room, or for its job to be the front; it guards
  // the fields below.
  WaitPlace place_;
  std::size_t used_ = 0;   // admitted and not yet handed out
  std::size_t front_ = 0;  // the job the consumer waits for
  bool open_ = false;
};

}  // namespace converter::platform
