#include "log/logger.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>

#include "platform/per_thread.hpp"

namespace converter::log {
namespace {
struct LineBuffer;  // names the thread's buffer for whole log lines
constexpr std::string_view DIAGNOSTIC_PREFIX = "kavo_converter_sage: logger: ";
// The output thread wakes when this many records wait, or after OUTPUT_DELAY:
// a wake for every record would cost the caller more than the write it saves.
// On 100,000 small files (200,003 records), against waking for every record
// the run took 1.42x the time fresh but 0.88x as a rerun; against a delay of
// 1 ms, 1.09x fresh and 0.96x as a rerun (bench/run-bench.sh 100:100000:40,
// 7 pairs each): the host's swings are wider than either choice.
constexpr std::size_t OUTPUT_BATCH = 256;
constexpr std::chrono::milliseconds OUTPUT_DELAY{10};
// The shortest record: a timestamp, a space and the line feed.
constexpr std::size_t MIN_RECORD = 21;
}  // namespace

FileLogger::FileLogger(LoggerConfig config) : config_(std::move(config)) {
  buffer_.reserve(LOG_FILE_BUFFER_SIZE);
}

FileLogger::~FileLogger() { stop_output(); }

std::expected<void, platform::IoError> FileLogger::start_output(std::chrono::milliseconds period) {
  try {
    for (Queue* q : {&queue_, &taken_}) {
      q->bytes.reserve(QUEUE_BYTES);
      q->ends.reserve(QUEUE_BYTES / MIN_RECORD + 1);
    }
    const std::lock_guard lock(queue_mutex_);
    output_ = std::thread([this, period] { run_output(period); });
    output_running_ = true;
  } catch (const std::system_error& e) {
    return std::unexpected(platform::IoError::from_error_code(e.code()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(platform::IoError::out_of_memory());
  }
  return {};
}

void FileLogger::run_output(std::chrono::milliseconds period) {
  using SteadyClock = std::chrono::steady_clock;
  auto next_flush = SteadyClock::now() + period;
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    const auto until = std::min(next_flush, SteadyClock::now() + OUTPUT_DELAY);
    queue_wake_.wait_until(lock, until, [this] {
      return output_stop_ || queue_.ends.size() >= (draining_ > 0 ? 1 : OUTPUT_BATCH) ||
             queue_.bytes.size() >= QUEUE_BYTES / 2;
    });
    if (!queue_.ends.empty()) {
      std::swap(queue_, taken_);
      in_flight_ = taken_.ends.size();
      queue_done_.notify_all();  // room in the queue
      lock.unlock();
      emit(taken_.bytes, taken_.ends);
      taken_.bytes.clear();
      taken_.ends.clear();
      lock.lock();
      in_flight_ = 0;
      queue_done_.notify_all();  // perhaps drained
    } else if (output_stop_) {
      break;
    }
    if (SteadyClock::now() >= next_flush) {
      lock.unlock();
      flush_file();
      lock.lock();
      next_flush = SteadyClock::now() + period;
    }
  }
  output_running_ = false;
}

void FileLogger::stop_output() {
  {
    const std::lock_guard lock(queue_mutex_);
    output_stop_ = true;
  }
  queue_wake_.notify_all();
  if (output_.joinable()) output_.join();
}

void FileLogger::log(const Record& record) {
  Timestamp timestamp(config_.clock);
  // One formatting serves both copies: same record, same timestamp. Into a
  // buffer of the thread's that keeps its memory.
  std::string& line = platform::per_thread<std::string, LineBuffer>();
  line.clear();
  // Reservation for the timestamp and the terminator too, so that a long record is
  // not copied again to grow.
  line.reserve(record.message.size() + 64);
  config_.format(line, timestamp, record);
  line += '\n';
  // Until the log file is open, each record opens it (or tries again) before
  // the caller goes on: a walk that follows sees the file. Nothing is queued
  // before then, so the order holds.
  // Held while a record larger than the whole queue is written: everything
  // before it is out, and every later record stays behind it.
  std::unique_lock<std::mutex> lock;
  if (file_open_.load(std::memory_order_acquire)) {
    lock = std::unique_lock(queue_mutex_);
    const bool fits = line.size() <= QUEUE_BYTES;
    if (!fits || queue_.bytes.size() + line.size() > QUEUE_BYTES) queue_wake_.notify_one();
    queue_done_.wait(lock, [this, fits, &line] {
      if (!output_running_) return true;
      if (!fits) return queue_.ends.empty() && in_flight_ == 0;
      return queue_.bytes.size() + line.size() <= QUEUE_BYTES;
    });
    if (output_running_ && fits) {
      const std::size_t before = queue_.bytes.size();
      queue_.bytes += line;
      queue_.ends.push_back(queue_.bytes.size());
      if (queue_.ends.size() == OUTPUT_BATCH ||
          (before < QUEUE_BYTES / 2 && queue_.bytes.size() >= QUEUE_BYTES / 2)) {
        queue_wake_.notify_one();
      }
      return;
    }
    if (!output_running_) lock.unlock();
  }
  const std::size_t end = line.size();
  emit(line, std::span(&end, 1));
  release_if_large(line);
}

void FileLogger::emit(std::string_view bytes, std::span<const std::size_t> ends) {
  std::size_t done = 0;   // records out, written or lost
  std::size_t begin = 0;  // where record `done` begins
  while (done < ends.size()) {
    std::size_t taken = bytes.size() - begin;
    std::optional<platform::IoError> failure;
    {
      const std::lock_guard lock(console_mutex_);
      if (auto written = config_.console(bytes.substr(begin)); !written) {
        taken = written.error().taken;
        failure = std::move(written.error().error);
      }
    }
    // The records the console took whole go on to the file.
    std::size_t whole = done;
    while (whole < ends.size() && ends[whole] <= begin + taken) ++whole;
    if (whole > done) {
      const std::lock_guard lock(file_mutex_);
      for (; done < whole; ++done) {
        try {
          write_to_file(bytes.substr(begin, ends[done] - begin));
        } catch (const std::bad_alloc&) {
          // No memory for a diagnostic or the file buffer's bookkeeping.
          report_lost_record();
        }
        begin = ends[done];
      }
    }
    if (!failure) break;
    // The record the console failed on is lost; the console is tried again
    // with the next one.
    try {
      const std::string& why = failure->display();
      config_.diagnostics(std::string(DIAGNOSTIC_PREFIX) +
                          "failed to write to standard output: " + why + "\n");
      config_.diagnostics(std::string(DIAGNOSTIC_PREFIX) + "log record not written: " + why + "\n");
    } catch (const std::bad_alloc&) {
      report_lost_record();
    }
    begin = ends[done];
    ++done;
  }
}

void FileLogger::report_lost_record() noexcept {
  // Put together on the stack: there is no memory to be had.
  char text[256];
  std::size_t n = 0;
  for (const std::string_view part :
       {DIAGNOSTIC_PREFIX, std::string_view("log record lost: "),
        std::string_view(platform::IoError::out_of_memory().display()), std::string_view("\n")}) {
    const std::size_t take = std::min(part.size(), sizeof text - n);
    std::copy_n(part.data(), take, text + n);
    n += take;
  }
  if (text[n - 1] != '\n') text[n - 1] = '\n';
  try {
    config_.diagnostics(std::string_view(text, n));
  } catch (...) {
  }
}

void FileLogger::report_lost(const platform::IoError& error) {
  config_.diagnostics(std::string(DIAGNOSTIC_PREFIX) + "failed to write log file " +
                      config_.file_path.string() + ", log record lost: " + error.display() + "\n");
}

void FileLogger::write_to_file(std::string_view bytes) {
  if (state_ == FileState::ShutDown) return;
  if (state_ == FileState::Unopened) {
    // Each record tries to open the file, but only the first waits for a
    // file another program holds (Excel keeps a file it shows open): a log
    // held throughout costs the run one wait, not one a record.
    auto opened = config_.file_system->create(
        config_.file_path,
        open_failed_ ? platform::WhenHeld::GiveUp : platform::WhenHeld::WaitAWhile);
    if (!opened) {
      open_failed_ = true;
      config_.diagnostics(std::string(DIAGNOSTIC_PREFIX) + "failed to open log file " +
                          config_.file_path.string() + ": " + opened.error().display() + "\n");
      return;
    }
    file_ = std::move(*opened);
    state_ = FileState::Open;
    file_open_.store(true, std::memory_order_release);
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
  {
    std::unique_lock lock(queue_mutex_);
    if (output_running_ && output_.get_id() != std::this_thread::get_id()) {
      ++draining_;
      queue_wake_.notify_one();
      queue_done_.wait(
          lock, [this] { return (queue_.ends.empty() && in_flight_ == 0) || !output_running_; });
      --draining_;
    }
  }
  flush_file();
}

void FileLogger::flush_file() {
  const std::lock_guard lock(file_mutex_);
  (void)flush_buffer();
}

void FileLogger::shut_down() {
  stop_output();  // writes what is queued first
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
