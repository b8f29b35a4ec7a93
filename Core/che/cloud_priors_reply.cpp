#include "Core/che/cloud_priors_reply.h"

namespace Kestrune::CHE {

bool ApplyCloudPriorsBody(std::string_view, const PriorsThresholdSink&, const PriorsKnownProcessSink&) {
  return false;
}

}  // namespace Kestrune::CHE
