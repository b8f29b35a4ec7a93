#pragma once

#include <atomic>

namespace kestrune::service {

// The service host's process-wide flags. The stop flag starts clear and is
// set by every stop request (the STOP control, the internal stop request,
// the shutdown sequence); the keep-running flag starts set and is cleared
// when the shutdown sequence begins. Long-lived threads poll both; the
// crash handlers read them to tell a fault during shutdown from one while
// running.
//
// Threading: lock-free atomics, safe from any thread and from signal
// handlers.
struct ServiceFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> keep_running{true};

  // The service is on its way down.
  bool IsStopping() const noexcept { return stop.load() || !keep_running.load(); }
};

static_assert(std::atomic<bool>::is_always_lock_free);

// The flags of this process (constant-initialised, never destroyed).
ServiceFlags& ProcessServiceFlags() noexcept;

}  // namespace kestrune::service
