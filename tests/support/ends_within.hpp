// For tests of waits: runs a body that must end within a time, so that a
// wait no one wakes fails the test at once instead of stalling the run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace converter::testing {

template <class Body>
void ends_within(std::chrono::seconds limit, Body body) {
  std::packaged_task<void()> task(std::move(body));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) == std::future_status::timeout) {
    ADD_FAILURE() << "did not end within " << limit.count() << " s: a wait was never woken";
    std::fflush(stdout);
    // The body's thread cannot be stopped: the test program ends here.
    std::_Exit(1);
  }
  runner.join();
}

}  // namespace converter::testing
