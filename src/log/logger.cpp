#include "log/logger.hpp"

#include <system_error>

namespace converter::log {
namespace {
constexpr std::string_view DIAGNOSTIC_PREFIX = "kavo_converter_sage: logger: ";
}  // namespace

FileLogger::FileLogger(LoggerConfig config) : config_(std::move(config)) {
  buffer_.reserve(LOG_FILE_BUFFER_SIZE);
}

FileLogger::~FileLogger() { stop_flusher(); }

std::expected<void, platform::IoError> FileLogger::start_flusher(std::chrono::milliseconds period) {
  try {
    flusher_ = std::thread([this, period] {
      std::unique_lock lock(flusher_mutex_);
      while (!flusher_stop_) {
        if (flusher_wake_.wait_for(lock, period, [this] { return flusher_stop_; })) break;
        lock.unlock();
        flush();
        lock.lock();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(platform::IoError::from_error_code(e.code()));
  }
  return {};
}

void FileLogger::stop_flusher() {
  {
    const std::lock_guard lock(flusher_mutex_);
    flusher_stop_ = true;
  }
  flusher_wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void FileLogger::log(const Record& record) {
  Timestamp timestamp(config_.clock);

  std::string line;
  config_.format(line, timestamp, record);
  line += '\n';
  {
    const std::lock_guard lock(console_mutex_);
    if (auto written = config_.console(line); !written) {
      const std::string& why = written.error().display();
      config_.diagnostics(std::string(DIAGNOSTIC_PREFIX) +
                          "failed to write to standard output: " + why + "\n");
      config_.diagnostics(std::string(DIAGNOSTIC_PREFIX) + "log record not written: " + why + "\n");
      return;
    }
  }

  // The file copy is formatted on its own, with the same timestamp.
  line.clear();
  config_.format(line, timestamp, record);
  line += '\n';
  const std::lock_guard lock(file_mutex_);
  write_to_file(line);
}

void FileLogger::report_lost(const platform::IoError& error) {
  config_.diagnostics(std::string(DIAGNOSTIC_PREFIX) + "failed to write log file " +
                      config_.file_path.string() + ", log record lost: " + error.display() + "\n");
}

void FileLogger::write_to_file(std::string_view bytes) {
  if (state_ == FileState::ShutDown) return;
  if (state_ == FileState::Unopened) {
    auto opened = config_.file_system->create(config_.file_path);
    if (!opened) {
      config_.diagnostics(std::string(DIAGNOSTIC_PREFIX) + "failed to open log file " +
                          config_.file_path.string() + ": " + opened.error().display() + "\n");
      return;
    }
    file_ = std::move(*opened);
    state_ = FileState::Open;
  }
  std::expected<void, platform::IoError> written;
  if (buffer_.size() + bytes.size() > LOG_FILE_BUFFER_SIZE) written = flush_buffer();
  // The record waits in the buffer when it fits, also after a failed flush:
  // what the file did not take stays in front of it for a later flush.
  if (bytes.size() < LOG_FILE_BUFFER_SIZE &&
      buffer_.size() + bytes.size() <= LOG_FILE_BUFFER_SIZE) {
    buffer_.append(bytes);
    record_ends_.push_back(buffer_.size());
    return;
  }
  // Larger than the buffer: straight to the file, once nothing waits before it.
  if (written) written = file_->write_all(bytes);
  if (!written) report_lost(written.error());
}

std::expected<void, platform::IoError> FileLogger::flush_buffer() {
  if (buffer_.empty() || !file_) return {};
  std::size_t taken = 0;
  auto written = platform::write_all(buffer_, [this, &taken](std::string_view rest) {
    auto step = file_->write_some(rest);
    if (step) taken += step->bytes;
    return step;
  });
  // Only what the file took leaves the buffer, so that no byte reaches the
  // file twice and none is dropped while a later flush may still deliver it.
  buffer_.erase(0, taken);
  std::size_t done = 0;
  while (done < record_ends_.size() && record_ends_[done] <= taken) ++done;
  record_ends_.erase(record_ends_.begin(), record_ends_.begin() + long(done));
  for (std::size_t& end : record_ends_) end -= taken;
  return written;
}

void FileLogger::flush() {
  const std::lock_guard lock(file_mutex_);
  (void)flush_buffer();
}

void FileLogger::shut_down() {
  stop_flusher();
  const std::lock_guard lock(file_mutex_);
  if (auto written = flush_buffer(); !written) {
    // The last chance for the records still waiting: each one is reported.
    for (std::size_t i = 0; i < record_ends_.size(); ++i) report_lost(written.error());
  }
  buffer_.clear();
  record_ends_.clear();
  file_.reset();
  state_ = FileState::ShutDown;
}

}  // namespace converter::log
