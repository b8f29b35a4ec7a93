#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

#include "Core/service-engine/update/update_event.h"

namespace Kestrune {

// The process-wide update manager as far as its listeners see it: they
// subscribe for progress events and unsubscribe again. This form keeps the
// listener table but checks no feed and installs nothing, so it never
// publishes an event.
//
// Threading: every member may be called from any thread; mutex_ guards the
// listener table and the id counter.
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

  std::size_t ListenerCountForTest() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::size_t, Listener> listeners_;  // guarded by mutex_
  std::size_t next_id_ = 1;                    // guarded by mutex_
};

}  // namespace Kestrune
