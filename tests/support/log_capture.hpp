// Installs a logger that keeps the messages of every record, at the level the
// program runs with, for as long as it lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace converter::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    log::set_logger(sink_);
    log::set_max_level(log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    log::disable();
    log::set_logger(nullptr);
  }

  std::vector<std::string> messages() const {
    const std::lock_guard lock(sink_->mutex);
    return sink_->messages;
  }

 private:
  struct Sink final : log::Logger {
    void log(const log::Record& record) override {
      const std::lock_guard lock(mutex);
      messages.emplace_back(record.message);
    }
    void flush() override {}
    mutable std::mutex mutex;
    std::vector<std::string> messages;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace converter::testing
