#pragma once

#include <cstdint>
#include <future>
#include <mutex>

#include "Core/platform/base/clock.h"
#include "telemetry.pb.h"

namespace kestrune::service {

// One asynchronous cache slot of the telemetry service: a snapshot that
// holds one section, the steady time it was last stored, how many times it
// was stored and the handle of the last refresh task started for it.
//
// Threading: `mutex` guards `data`, `last_update`, `stores` and
// `rebuilding`, and is held only to read or store them, never while a
// section is built. A reader that finds the slot too old rebuilds it under
// `build_mutex` (taken before `mutex`), so such readers go one at a time,
// and marks it `rebuilding` meanwhile, so others can tell without waiting.
// `task_mutex` serialises the replacement of `task` and the wait for the
// previous task that the replacement implies; it is never held while
// `mutex` is taken by the same thread.
struct CachedSnapshot {
  TelemetrySnapshot data;                    // empty until the first store
  platform::Clock::SteadyTime last_update{};  // the clock's zero: very old
  std::uint64_t stores = 0;                   // 0: never stored
  bool rebuilding = false;                    // a reader is building it now
  std::mutex mutex;

  std::mutex build_mutex;

  std::mutex task_mutex;
  std::future<void> task;  // empty until a task was started
};

}  // namespace kestrune::service
