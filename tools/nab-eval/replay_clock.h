#pragma once

#include <atomic>
#include <cstdint>

#include "Core/platform/base/clock.h"

namespace kestrune::nab_eval {

// A clock for replaying a recorded series: both readings are the stamp of
// the point being replayed, and every sleep or timed wait ends at once, as
// if its time had passed. So a detector's cool-down costs no real time.
//
// Threading: SetSeconds is called by the replaying thread; the readings and
// waits may be called from any thread.
class ReplayClock final : public kestrune::platform::Clock {
 public:
  // Seconds since 1970-01-01 UTC of the point being replayed.
  void SetSeconds(std::int64_t seconds) { seconds_.store(seconds, std::memory_order_relaxed); }

  SteadyTime SteadyNow() const override;
  WallTime WallNow() const override;
  void SleepFor(Duration duration) const override;
  // Answers done() at once: either the condition holds already, or the
  // deadline counts as reached.
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline, const std::function<bool()>& done) const override;

 private:
  std::atomic<std::int64_t> seconds_{0};
};

}  // namespace kestrune::nab_eval
