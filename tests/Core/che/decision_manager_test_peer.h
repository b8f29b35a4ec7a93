#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Core/che/che_decision_manager.h"

namespace Kestrune::CHE {

// The one way tests reach the decision manager's tracks and its observer.
class CheDecisionManagerTestPeer {
 public:
  using Track = CheDecisionManager::TrackState;

  // A copy of every track by key (sorted, so tests read them in one order).
  static std::map<std::string, Track> Tracks(const CheDecisionManager& m) {
    std::lock_guard lock(m.mutex_);
    return {m.tracks_.begin(), m.tracks_.end()};
  }
  // `observer` sees every proposal under the manager's mutex before it is
  // tracked; it may throw to make the proposal fail. Empty removes it.
  static void SetObserver(CheDecisionManager& m,
                          std::function<void(const ProposedEvent&)> observer) {
    std::lock_guard lock(m.mutex_);
    m.observer_ = std::move(observer);
  }
};

}  // namespace Kestrune::CHE
