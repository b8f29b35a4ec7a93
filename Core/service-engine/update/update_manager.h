#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

#include "Core/service-engine/update/update_event.h"

namespace Kestrune {

// The process-wide update manager as far as its listeners and the service's
// stop see it: listeners subscribe for progress events and unsubscribe
// again, and the stop marks the manager as shutting down, after which no
// event is published any more. This form keeps the listener table but
// checks no feed and installs nothing, so it never publishes an event.
//
// Threading: every member may be called from any thread; mutex_ guards the
// listener table and the id counter; the shutting-down flag is atomic.
class UpdateManager {
 public:
  using Listener = std::function<void(const UpdateEvent&)>;

  UpdateManager() = default;
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // The one manager of the process, created on first use.
  static UpdateManager& Instance();

  // Stores the listener and returns its id; ids start at 1, so 0 never
  // names a listener.
  std::size_t Subscribe(Listener listener);

  // Removes the listener; an unknown id changes nothing.
  void Unsubscribe(std::size_t id);

  // Set once by the service's stop; events are dropped from then on.
  void MarkShuttingDown() { shutting_down_.store(true); }
  bool IsShuttingDown() const { return shutting_down_.load(); }

  std::size_t ListenerCountForTest() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::size_t, Listener> listeners_;  // guarded by mutex_
  std::size_t next_id_ = 1;                    // guarded by mutex_
  std::atomic<bool> shutting_down_{false};
};

}  // namespace Kestrune
