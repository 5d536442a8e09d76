#include "log/log.hpp"

#include <mutex>

namespace converter::log {
namespace detail {
std::atomic<int> max_level{0};
}  // namespace detail

namespace {
std::mutex logger_mutex;
std::shared_ptr<Logger> installed;  // guarded by logger_mutex
}  // namespace

void set_max_level(Level level) noexcept {
  detail::max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void disable() noexcept { detail::max_level.store(0, std::memory_order_relaxed); }

bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

void set_logger(std::shared_ptr<Logger> logger) {
  const std::lock_guard lock(logger_mutex);
  installed = std::move(logger);
}

void format_message_into(std::string& out, std::string_view pattern,
                         std::initializer_list<const Arg*> args) {
  // The exact size first: a message may quote a line as long as a file, and
  // growing by doubling would hold up to three times its size at once.
  std::size_t size = out.size() + pattern.size();
  for (const Arg* arg : args) size += arg->text().size();
  out.reserve(size);
  auto next = args.begin();
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::size_t hole = pattern.find("{}", pos);
    if (hole == std::string_view::npos || next == args.end()) break;
    out.append(pattern, pos, hole - pos);
    out.append((*next)->text());
    ++next;
    pos = hole + 2;
  }
  if (pos < pattern.size()) out.append(pattern, pos);
}

std::string format_message(std::string_view pattern, std::initializer_list<const Arg*> args) {
  std::string out;
  format_message_into(out, pattern, args);
  return out;
}

void report_lost_record() noexcept {
  std::shared_ptr<Logger> logger;
  {
    const std::lock_guard lock(logger_mutex);
    logger = installed;
  }
  if (logger) logger->report_lost_record();
}

namespace detail {

void dispatch(Level level, std::string_view target, const std::string& message) {
  std::shared_ptr<Logger> logger;
  {
    const std::lock_guard lock(logger_mutex);
    logger = installed;
  }
  if (logger) logger->log(Record{level, target, message});
}
}  // namespace detail

}  // namespace converter::log
