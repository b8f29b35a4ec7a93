/*
 * Both clock readings come from the one atomic that the replay thread sets. Sleeps return at once,
 * and a timed wait returns done() without blocking or touching the lock.
 */
#include "tools/nab-eval/replay_clock.h"

namespace kestrune::nab_eval {

using kestrune::platform::Clock;

Clock::SteadyTime ReplayClock::SteadyNow() const {
  return SteadyTime(std::chrono::seconds(seconds_.load(std::memory_order_relaxed)));
}

Clock::WallTime ReplayClock::WallNow() const {
  return WallTime(std::chrono::seconds(seconds_.load(std::memory_order_relaxed)));
}

void ReplayClock::SleepFor(Duration) const {}

bool ReplayClock::WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, SteadyTime,
                            const std::function<bool()>& done) const {
  return done();
}

}  // namespace kestrune::nab_eval
