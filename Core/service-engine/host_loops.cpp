/*
 * Runs the host's waiting loops on an injected clock: a stoppable sleep in one-second steps, a
 * main loop that refreshes the session heartbeat once per interval, and a watchdog that polls the
 * companion until it is ready, a stop arrives or the grace time ends.
 */
#include "Core/service-engine/host_loops.h"

#include <exception>
#include <string>

#include "Core/database/active_time_event_manager.h"
#include "Core/service-engine/host_log.h"

namespace kestrune::service {

void InterruptibleSleepSeconds(int seconds, const kestrune::platform::Clock& clock,
                               const ServiceFlags& flags) {
  // Each step checks the flags before sleeping, so a stop is noticed within one second; zero or
  // fewer seconds skips the loop.
  for (int step = 0; step < seconds; ++step) {
    if (flags.IsStopping()) return;
    clock.SleepFor(std::chrono::seconds(1));
  }
}

void RunMainLoop(const HostServices& services) {
  const auto& clock = *services.clock;
  auto last_heartbeat = clock.SteadyNow();
  while (!services.flags->stop.load()) {
    clock.SleepFor(kMainLoopTick);
    const auto now = clock.SteadyNow();
    // Only a tick at least 60 s after the last attempt reaches the heartbeat; at 59 s the loop
    // just continues.
    if (now - last_heartbeat < kHeartbeatInterval) continue;
    try {
      auto& sessions = services.sessions();
      sessions.UpdateSessionHeartbeat();
      LogServiceMain(LogLevel::INFO, "[SESSION] Heartbeat updated for session " +
                                         std::to_string(sessions.GetCurrentSessionId()));
    } catch (const std::exception& error) {
      LogServiceMain(LogLevel::ERROR,
                     std::string("[SESSION] Failed to update heartbeat: ") + error.what());
    }
    // This is reset after a success and after a failure alike, so a failed heartbeat is retried
    // one interval later rather than on every tick.
    last_heartbeat = now;
  }
}

void RunCompanionWatchdog(const kestrune::platform::Clock& clock, const ServiceFlags& flags,
                          const std::function<std::optional<bool>()>& companion_ready,
                          const std::function<void()>& request_stop) {
  const auto start = clock.SteadyNow();
  bool ready = false;
  while (!flags.stop.load()) {
    if (clock.SteadyNow() - start >= kCompanionGracePeriod) break;
    try {
      if (const auto answer = companion_ready(); answer && *answer) {
        ready = true;
        break;
      }
    } catch (...) {
      // A failed probe is a "not yet"; the next poll asks again.
    }
    clock.SleepFor(kWatchdogPoll);
  }
  // A stop that arrives during the grace period also skips the error line and the stop request.
  if (ready || flags.stop.load()) return;
  LogServiceMain(LogLevel::ERROR,
                 "[LHM] Not available after startup grace period; stopping to enforce coupling.");
  try {
    request_stop();
  } catch (...) {
    // The stop request reports its own failures.
  }
}

}  // namespace kestrune::service
