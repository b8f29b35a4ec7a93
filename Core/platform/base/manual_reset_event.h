#pragma once

#include <condition_variable>
#include <mutex>

#include "Core/platform/base/clock.h"

namespace kestrune::platform {

// An event that, once set, releases every waiter and stays set until Reset.
// Used as the service's stop event.
//
// Threading: every member may be called from any thread; one internal mutex
// guards the flag.
class ManualResetEvent {
 public:
  ManualResetEvent() = default;
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // Blocks until the event is set.
  void Wait();

  // Blocks until the event is set (true) or `timeout` has passed on `clock`
  // (false). With a fake clock the wait ends when the clock is advanced past
  // the deadline.
  bool WaitFor(Clock::Duration timeout, const Clock& clock = SystemClock());

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mutex_
};

}  // namespace kestrune::platform
