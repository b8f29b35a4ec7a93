#include "Core/che/cloud_advice.h"

namespace Kestrune::CHE {

bool TryFetchCloudAdvice(const ProposedEvent& /*event*/, std::string& /*en*/,
                         std::string& /*el*/, double& /*warn*/, double& /*crit*/) {
  return false;
}

}  // namespace Kestrune::CHE
