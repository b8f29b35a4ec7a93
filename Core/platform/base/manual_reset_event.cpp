/*
 * A flag guarded by one mutex, with a condition variable that wakes waiters on Set. Waits use a
 * predicate, so a Set made before the wait began still releases it.
 */
#include "Core/platform/base/manual_reset_event.h"

namespace kestrune::platform {

void ManualResetEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  // Notifies after unlocking, so woken waiters do not block again on the mutex.
  cv_.notify_all();
}

void ManualResetEvent::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool ManualResetEvent::IsSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void ManualResetEvent::Wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return set_; });
}

bool ManualResetEvent::WaitFor(Clock::Duration timeout, const Clock& clock) {
  std::unique_lock lock(mutex_);
  // Returns before reading the clock when already set.
  if (set_) return true;
  const auto deadline = clock.SteadyNow() + timeout;
  return clock.WaitUntil(cv_, lock, deadline, [this] { return set_; });
}

}  // namespace kestrune::platform
