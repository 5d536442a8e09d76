// The process-wide log facade: levels, targets and "{}" message patterns that
// are formatted only when a record passes the maximum level.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/per_thread.hpp"

namespace converter::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;   // a module path, for example converter::formats::sage
  std::string_view message;  // already formatted
};

// What the facade hands records to. Implementations are thread-safe.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
  // A record could not be made or written for want of memory: said where
  // the logger says what it cannot log, without allocating.
  virtual void report_lost_record() noexcept {}
};

// The maximum level: records less severe are dropped before any formatting.
// Set once during set-up; 0 lets nothing through.
void set_max_level(Level level) noexcept;
void disable() noexcept;
bool enabled(Level level) noexcept;

// Installs the process-wide logger; later records go to it.
void set_logger(std::shared_ptr<Logger> logger);

// One argument of a message pattern, rendered as text.
class Arg {
 public:
  Arg(std::string_view text) : text_(text) {}
  Arg(const std::string& text) : text_(text) {}
  Arg(const char* text) : text_(text) {}
  template <std::integral T>
  Arg(T value) : owned_(std::to_string(value)), text_(owned_) {}
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;
  std::string_view text() const noexcept { return text_; }

 private:
  std::string owned_;
  std::string_view text_;
};

// Replaces each "{}" of `pattern`, left to right, with the next argument.
// Surplus placeholders stay as they are; surplus arguments are dropped.
std::string format_message(std::string_view pattern, std::initializer_list<const Arg*> args);
// The same, appended to `out`.
void format_message_into(std::string& out, std::string_view pattern,
                         std::initializer_list<const Arg*> args);

// Tells the installed logger that a record was lost for want of memory.
void report_lost_record() noexcept;

// Gives a buffer's memory back when one long text made it large, so that a
// reused buffer does not keep it for the rest of the run.
inline void release_if_large(std::string& buffer) noexcept {
  if (buffer.capacity() > std::size_t{64} << 10) std::string().swap(buffer);
}

namespace detail {
extern std::atomic<int> max_level;
// One buffer per thread for formatting messages, so that a record costs no
// allocation; a logger never logs through the facade itself. Throws
// std::bad_alloc.
struct MessageBuffer;
inline std::string& message_buffer() { return platform::per_thread<std::string, MessageBuffer>(); }
void dispatch(Level level, std::string_view target, const std::string& message);

// Never throws: a record that cannot be formatted for want of memory is
// lost with a diagnostic, since logging must not end the run.
template <class... Args>
void log(Level level, std::string_view target, std::string_view pattern,
         const Args&... args) noexcept {
  if (static_cast<int>(level) > max_level.load(std::memory_order_relaxed)) return;
  std::string* message = nullptr;
  try {
    message = &message_buffer();
    message->clear();
    format_message_into(*message, pattern, {&static_cast<const Arg&>(Arg(args))...});
    dispatch(level, target, *message);
    release_if_large(*message);
  } catch (...) {
    if (message != nullptr) release_if_large(*message);
    report_lost_record();
  }
}
}  // namespace detail

template <class... Args>
void warn(std::string_view target, std::string_view pattern, const Args&... args) noexcept {
  detail::log(Level::Warn, target, pattern, args...);
}

template <class... Args>
void info(std::string_view target, std::string_view pattern, const Args&... args) noexcept {
  detail::log(Level::Info, target, pattern, args...);
}

}  // namespace converter::log
