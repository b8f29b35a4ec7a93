#include "Core/platform/base/clock.h"

#include <thread>

#include "Core/platform/base/environment.h"
#include "Core/platform/base/wall_clock_offset.h"

namespace kestrune::platform {
namespace {

// The real clock; its wall time shifted by `offset` when one is given.
class RealClock final : public Clock {
 public:
  explicit RealClock(const WallClockOffset* offset) : offset_(offset) {}

  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override {
    const WallTime now = std::chrono::system_clock::now();
    return offset_ == nullptr ? now : offset_->Apply(now);
  }
  void SleepFor(Duration duration) const override { std::this_thread::sleep_for(duration); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline, const std::function<bool()>& done) const override {
    return cv.wait_until(lock, deadline, done);
  }

 private:
  const WallClockOffset* offset_;  // null: the real wall time
};

// The process's clocks, made together at first use: the offset times its
// reads on the unshifted clock, and the system clock applies it only when
// the environment names an offset file, so the usual path stays one test.
struct SystemClocks {
  RealClock unshifted{nullptr};
  WallClockOffset offset{SystemEnvironment(), unshifted};
  RealClock system{offset.File() ? &offset : nullptr};
};

const SystemClocks& ProcessClocks() {
  // Never destroyed: threads that outlive main still read the time.
  static const auto* const clocks = new SystemClocks();
  return *clocks;
}

}  // namespace

const Clock& SystemClock() { return ProcessClocks().system; }

const std::optional<std::filesystem::path>& SystemClockOffsetFile() {
  return ProcessClocks().offset.File();
}

std::int64_t ToWallTicks(Clock::WallTime wall) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::floor<Ticks>(wall.time_since_epoch()).count();
}

std::tm ToLocalTime(std::time_t seconds) {
  std::tm out{};
  ::localtime_r(&seconds, &out);
  return out;
}

}  // namespace kestrune::platform
