#pragma once

namespace Kestrune::CHE {

class AdaptiveThresholdManager;

// Fetches the cloud priors (thresholds and known processes) for this
// machine and applies them. In this form nothing is fetched: false.
//
// Threading: safe from any thread.
bool FetchCloudPriors(AdaptiveThresholdManager* manager);

}  // namespace Kestrune::CHE
