#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/state_metrics.h"

namespace Kestrune::CHE {

class CHEEngine;

// The engine's health report; health figures are percent, 100 = healthy.
struct SystemHealthReport {
  double overall_health = 0.0;
  std::int32_t system_status = 0;
  double cpu_health = 0.0;
  double memory_health = 0.0;
  double gpu_health = 0.0;
  double storage_health = 0.0;
  double network_health = 0.0;
  double thermal_health = 0.0;
  double degradation_rate = 0.0;
  std::vector<std::string> critical_components;
  std::vector<std::string> degrading_components;
  bool maintenance_needed = false;
  std::int32_t maintenance_in_days = 0;
  std::vector<std::string> recommendations;
};

// Answers a system-health request with the health report of the engine it
// was made for (in the service, the process-wide engine).
//
// Threading: keeps no state and takes no lock of its own; the engine's
// report takes the engine's locks. The engine outlives its scorer.
class DegradationScorer {
 public:
  explicit DegradationScorer(CHEEngine& engine);
  DegradationScorer(const DegradationScorer&) = delete;
  DegradationScorer& operator=(const DegradationScorer&) = delete;

  SystemHealthReport ScoreSystemHealth(const StateMetrics& metrics);

 private:
  CHEEngine& engine_;
};

}  // namespace Kestrune::CHE
