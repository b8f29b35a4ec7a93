#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "Core/platform/base/clock.h"
#include "Core/service-engine/host_services.h"
#include "Core/service-engine/service_flags.h"

// The service host's waiting loops: the interruptible sleep of the
// scheduled workers, the main loop with its session heartbeat, and the
// companion watchdog. Every wait is on the given clock, so tests drive them
// with a manual one; each notices the stop flag within one step.
//
// Messages go to the service_main log with the time stamp prefix.
namespace kestrune::service {

// Cadences of the loops.
inline constexpr auto kMainLoopTick = std::chrono::seconds(1);
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(60);
inline constexpr auto kWatchdogPoll = std::chrono::milliseconds(200);
inline constexpr auto kCompanionGracePeriod = std::chrono::seconds(25);

// Up to `seconds` steps of one second; each step first returns at once when
// the stop flag is set or the keep-running flag is clear. 0 or less returns
// at once.
//
// Threading: any thread.
void InterruptibleSleepSeconds(int seconds,
                               const kestrune::platform::Clock& clock =
                                   kestrune::platform::SystemClock(),
                               const ServiceFlags& flags = ProcessServiceFlags());

// Ticks once a second until the stop flag is set, and every 60 s updates
// the session heartbeat ("[SESSION] Heartbeat updated for session <id>"); a
// heartbeat that throws is logged and tried again 60 s later.
//
// Threading: the service worker thread.
void RunMainLoop(const HostServices& services);

// Polls `companion_ready` every 200 ms until it answers true, the stop flag
// is set or 25 s have passed. `companion_ready` answers nothing while the
// host holds no telemetry service; its exceptions count as "not ready".
// When the grace period ends without a ready companion and no stop was
// requested, it logs "[LHM] Not available after startup grace period;
// stopping to enforce coupling." and calls `request_stop` (whose exceptions
// are ignored).
//
// Threading: the watchdog thread.
void RunCompanionWatchdog(const kestrune::platform::Clock& clock, const ServiceFlags& flags,
                          const std::function<std::optional<bool>()>& companion_ready,
                          const std::function<void()>& request_stop);

}  // namespace kestrune::service
