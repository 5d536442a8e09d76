/*
 * Reads the wall clock as local time, from the year down to the whole second.
 */
#include "platform/clock.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"

namespace converter::platform {

LocalTime local_now() noexcept {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace converter::platform
