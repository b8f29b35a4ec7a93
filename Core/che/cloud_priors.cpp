#include "Core/che/cloud_priors.h"

namespace Kestrune::CHE {

bool FetchCloudPriors(AdaptiveThresholdManager* /*manager*/) { return false; }

}  // namespace Kestrune::CHE
