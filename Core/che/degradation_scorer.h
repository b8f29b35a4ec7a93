#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/state_metrics.h"

namespace Kestrune::CHE {

class CHEEngine;

// Answers a system-health request with the health report of the engine it
// was made for (in the service, the process-wide engine).
//
// Threading: keeps no state and takes no lock of its own; the engine's
// report takes the engine's locks. The engine outlives its scorer. The
// entry point is virtual so that tests can hand the engine fixed reports.
class DegradationScorer {
 public:
  explicit DegradationScorer(CHEEngine& engine);
  virtual ~DegradationScorer() = default;
  DegradationScorer(const DegradationScorer&) = delete;
  DegradationScorer& operator=(const DegradationScorer&) = delete;

  virtual SystemHealthReport ScoreSystemHealth(const StateMetrics& metrics);

 private:
  CHEEngine& engine_;
};

}  // namespace Kestrune::CHE
