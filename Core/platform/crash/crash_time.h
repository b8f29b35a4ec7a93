#pragma once

#include <cstdint>

namespace kestrune::platform {

// Local wall-clock time for crash reports. The time zone database takes a
// lock, so a crash handler must not rely on it: the offset from UTC is
// cached (at start, and again by a handler through a bounded call), and
// the broken-down time is computed from the real-time clock and that
// offset with plain arithmetic.
struct CrashTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Asks the time zone database (localtime_r) for the current offset and
// caches it. Not async-signal-safe; call at start or in a bounded call.
void CacheLocalTimeOffset() noexcept;

// The current local time with the cached offset. Async-signal-safe.
CrashTime CrashLocalNow() noexcept;

// The broken-down form of `unix_seconds` + `offset_seconds` (pure
// arithmetic, proleptic Gregorian calendar).
CrashTime BreakDownTime(std::int64_t unix_seconds, std::int64_t offset_seconds,
                        int millisecond) noexcept;

}  // namespace kestrune::platform
