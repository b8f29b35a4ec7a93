#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace kestrune::platform {

// Source of time for everything that measures intervals, stamps records or
// waits. The real clock is SystemClock(); tests inject a fake so that waits
// end when the test advances time instead of after real sleeping.
//
// Threading: implementations are safe to call from any thread.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual SteadyTime SteadyNow() const = 0;
  virtual WallTime WallNow() const = 0;
  virtual void SleepFor(Duration duration) const = 0;

  // Waits on `cv`, whose mutex `lock` holds, until `done()` is true or the
  // steady deadline has passed on this clock. Returns done(). Whoever makes
  // done() true notifies `cv`.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime deadline, const std::function<bool()>& done) const = 0;
};

// The real clock (steady_clock, system_clock, real sleeps). Its wall time
// carries the test-only offset of WallClockOffset when the environment
// names an offset file at first use.
const Clock& SystemClock();

// The offset file SystemClock() applies, or nothing (always in production).
const std::optional<std::filesystem::path>& SystemClockOffsetFile();

// Wall-clock time as 100-ns ticks since 1970-01-01 UTC (rounded down), the
// unit of the analysis engine's event and record stamps.
std::int64_t ToWallTicks(Clock::WallTime wall);

// Local time of a wall-clock second (localtime_r, honours TZ).
std::tm ToLocalTime(std::time_t seconds);

}  // namespace kestrune::platform
