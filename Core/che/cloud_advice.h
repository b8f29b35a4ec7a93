#pragma once

#include <string>

#include "Core/che/proposed_event.h"

namespace Kestrune::CHE {

// Advice for an event from the cloud; false when there is none.
bool TryFetchCloudAdvice(const ProposedEvent& event, std::string& en, std::string& el,
                         double& warn, double& crit);

}  // namespace Kestrune::CHE
