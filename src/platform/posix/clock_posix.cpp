/*
 * Reads the current time and splits it into local calendar fields.
 */
#include <ctime>

#include "platform/clock.hpp"

namespace converter::platform {

LocalTime local_now() noexcept {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace converter::platform
