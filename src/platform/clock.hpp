// The local-time clock.
#pragma once

namespace converter::platform {

struct LocalTime {
  int year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..60
};

// The current local time of the machine, whole seconds.
LocalTime local_now() noexcept;

}  // namespace converter::platform
