#include "Core/service-engine/update/update_manager.h"

#include <utility>

namespace Kestrune {

UpdateManager& UpdateManager::Instance() {
  static UpdateManager* const instance = new UpdateManager();  // never destroyed
  return *instance;
}

std::size_t UpdateManager::Subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  const std::size_t id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void UpdateManager::Unsubscribe(std::size_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

std::size_t UpdateManager::ListenerCountForTest() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

}  // namespace Kestrune
