#include "platform/clock.hpp"

#include <time.h>

namespace talvo::platform {

LocalNow local_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  LocalNow result;
  result.unix_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  time_t seconds = now.tv_sec;
  tm local{};
  if (localtime_r(&seconds, &local) != nullptr) {
    result.weekday = static_cast<unsigned>((local.tm_wday + 6) % 7);
    result.minute = static_cast<unsigned>(local.tm_hour * 60 + local.tm_min);
  } else {
    // Out of the calendar's range: fall back to UTC, which gmtime_r can still describe.
    tm utc{};
    gmtime_r(&seconds, &utc);
    result.weekday = static_cast<unsigned>((utc.tm_wday + 6) % 7);
    result.minute = static_cast<unsigned>(utc.tm_hour * 60 + utc.tm_min);
  }
  return result;
}

}  // namespace talvo::platform
