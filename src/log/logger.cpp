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

std::expected<void, platform::IoError> FileLogger::start_flusher(
    std::chrono::milliseconds period) {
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

void FileLogger::write_to_file(std::string_view bytes) {
  if (state_ == FileState::ShutDown) return;
  if (state_ == FileState::Unopened) {
    auto opened = platform::os_file_system().create(config_.file_path);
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
  if (written) {
    if (bytes.size() >= LOG_FILE_BUFFER_SIZE) {
      written = file_->write_all(bytes);
    } else {
      buffer_.append(bytes);
    }
  }
  if (!written) {
    config_.diagnostics(std::string(DIAGNOSTIC_PREFIX) + "failed to write log file " +
                        config_.file_path.string() + ": " + written.error().display() + "\n");
  }
}

std::expected<void, platform::IoError> FileLogger::flush_buffer() {
  if (buffer_.empty() || !file_) return {};
  auto written = file_->write_all(buffer_);
  // A failed write keeps nothing for a later retry: the file would otherwise
  // receive a line twice after a partial write.
  buffer_.clear();
  return written;
}

void FileLogger::flush() {
  const std::lock_guard lock(file_mutex_);
  (void)flush_buffer();
}

void FileLogger::shut_down() {
  stop_flusher();
  const std::lock_guard lock(file_mutex_);
  (void)flush_buffer();
  file_.reset();
  state_ = FileState::ShutDown;
}

}  // namespace converter::log
