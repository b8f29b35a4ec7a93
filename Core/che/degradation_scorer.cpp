/*
 * Forwards every health request unchanged to the engine's health report, adding no scoring of its
 * own.
 */
#include "Core/che/degradation_scorer.h"

#include "Core/che/che_engine.h"

namespace Kestrune::CHE {

DegradationScorer::DegradationScorer(CHEEngine& engine) : engine_(engine) {}

SystemHealthReport DegradationScorer::ScoreSystemHealth(const StateMetrics& metrics) {
  return engine_.GenerateIntelligentHealthReport(metrics);
}

}  // namespace Kestrune::CHE
