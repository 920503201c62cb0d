#pragma once

#include <cstdint>

namespace talvo::platform {

// One reading of the wall clock: the instant as Unix time in milliseconds, and the local day of the
// week (0 Monday .. 6 Sunday) and minute of the day (hour × 60 + minute) in the PC's time zone.
struct LocalNow {
  std::int64_t unix_ms = 0;
  unsigned weekday = 0;
  unsigned minute = 0;
};

LocalNow local_now();

}  // namespace talvo::platform
