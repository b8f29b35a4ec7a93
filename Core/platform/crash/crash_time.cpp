/*
 * Keeps a UTC offset cached in an atomic and turns the real-time clock plus that offset into a
 * broken-down date using integer arithmetic only. CacheLocalTimeOffset must have run for
 * CrashLocalNow to give local time; until then the offset is 0 and the result is UTC.
 * BreakDownTime is pure, and CrashLocalNow feeds it.
 */
#include "Core/platform/crash/crash_time.h"

#include <time.h>

#include <atomic>

namespace kestrune::platform {
namespace {

// Atomic so a crash handler can load it while another thread stores a new offset; it holds
// tm_gmtoff, seconds east of UTC.
std::atomic<long> g_offset_seconds{0};

constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

void CacheLocalTimeOffset() noexcept {
  const time_t now = ::time(nullptr);
  struct tm local{};
  // When localtime_r fails, the previous offset stays in place.
  if (::localtime_r(&now, &local) != nullptr) g_offset_seconds.store(local.tm_gmtoff);
}

CrashTime CrashLocalNow() noexcept {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return BreakDownTime(ts.tv_sec, g_offset_seconds.load(),
                       static_cast<int>(ts.tv_nsec / 1000000));
}

CrashTime BreakDownTime(std::int64_t unix_seconds, std::int64_t offset_seconds,
                        int millisecond) noexcept {
  const std::int64_t local = unix_seconds + offset_seconds;
  // Division truncates toward zero, so a local time of -1 gives days 0 and rest -1; the correction
  // below turns that into day -1 with rest 86399 (23:59:59).
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t rest = local % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  days += 719468;
  // The ternary makes the division round down for negative day counts, so dates before the shifted
  // start fall into the right era.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February; those belong to the
  // following year, hence the +1 in year.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  CrashTime t;
  t.year = static_cast<int>(year);
  t.month = static_cast<int>(month);
  t.day = static_cast<int>(day);
  // rest is already in 0..86399 here, so hour stays within 0..23.
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  t.millisecond = millisecond;
  return t;
}

}  // namespace kestrune::platform
