#pragma once

#include <future>
#include <mutex>

#include "Core/platform/base/clock.h"
#include "telemetry.pb.h"

namespace kestrune::service {

// One asynchronous cache slot of the telemetry service: a snapshot that
// holds one section, the steady time it was last stored and the handle of
// the last refresh task started for it.
//
// Threading: `mutex` guards `data` and `last_update`. `task_mutex`
// serialises the replacement of `task` and the wait for the previous task
// that the replacement implies; it is never held while `mutex` is taken by
// the same thread.
struct CachedSnapshot {
  TelemetrySnapshot data;                    // empty until the first store
  platform::Clock::SteadyTime last_update{};  // the clock's zero: very old
  std::mutex mutex;

  std::mutex task_mutex;
  std::future<void> task;  // empty until a task was started
};

}  // namespace kestrune::service
