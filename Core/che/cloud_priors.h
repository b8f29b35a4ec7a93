#pragma once

#include "Core/che/cloud_services.h"

namespace Kestrune::CHE {

class AdaptiveThresholdManager;

// Fetches the cloud's priors for this machine's hardware bucket (typical
// thresholds per component, metric and activity state, and the processes
// normal in each state) and applies them: the thresholds to `manager`, the
// known-process lists to the engine. False, with nothing applied, when
// `manager` is null, no answer body arrived, or the body is not a JSON
// object. A non-numeric "ttl_s", "warn", "crit" or "n" throws
// Json::LogicError; thresholds applied before it stay applied and the
// known-process lists are kept.
//
// Threading: safe from any thread; it holds no lock of its own and blocks
// the caller for the request.
bool FetchCloudPriors(AdaptiveThresholdManager* manager);
bool FetchCloudPriors(AdaptiveThresholdManager* manager, const CloudServices& services);

}  // namespace Kestrune::CHE
