#pragma once

#include <string>

#include "Core/che/proposed_event.h"

namespace Kestrune::CHE {

// The advice exchange entry point: asks for a recommended action (English
// and Greek) and tuned warning and critical thresholds for the situation of
// `event`, and answers whether advice texts were obtained. On false the four
// outputs are left as they were.
//
// No cloud advice is available yet: the answer is always false, nothing is
// sent and nothing is counted, so callers fall back to the built-in
// recommended action (BuildRecommendedAction) and the event's reference.
//
// Threading: keeps no state and takes no lock; callable from any thread.
bool TryFetchCloudAdvice(const ProposedEvent& event, std::string& en, std::string& el,
                         double& warn, double& crit);

}  // namespace Kestrune::CHE
