#include "Core/che/degradation_scorer.h"

namespace Kestrune::CHE {

SystemHealthReport DegradationScorer::ScoreSystemHealth(const StateMetrics& /*metrics*/) {
  return SystemHealthReport{};
}

}  // namespace Kestrune::CHE
