/*
 * Provides the process-wide real Clock and converts wall times to 100-nanosecond ticks and local
 * calendar time.
 */
#include "Core/platform/clock.h"

#include <thread>

namespace kestrune::platform {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  void SleepFor(Duration duration) const override { std::this_thread::sleep_for(duration); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline, const std::function<bool()>& done) const override {
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

const Clock& SystemClock() {
  // Built once, thread-safely, on first call and kept until exit, so the reference stays valid.
  static const RealClock clock;
  return clock;
}

std::int64_t ToWallTicks(Clock::WallTime wall) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // floor rounds pre-epoch times to the earlier tick, where a cast would round toward zero.
  return std::chrono::floor<Ticks>(wall.time_since_epoch()).count();
}

std::tm ToLocalTime(std::time_t seconds) {
  std::tm out{};
  ::localtime_r(&seconds, &out);
  return out;
}

}  // namespace kestrune::platform
