#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/state_metrics.h"

namespace Kestrune::CHE {

class CHEEngine;

// The resource that limits the machine, with the figures behind the choice.
struct BottleneckAnalysis {
  std::int32_t type = 0;  // 0 none, 1 CPU, 2 memory, 3 GPU, 4 disk, 5 network
  std::string component = "None";
  double severity = 0.0;  // 0..100
  double cpu_impact = 0.0;
  double memory_impact = 0.0;
  double gpu_impact = 0.0;
  double disk_impact = 0.0;
  double network_impact = 0.0;
  std::vector<std::string> contributing_factors;
  std::string recommendation;
};

// The engine's health report; health figures are percent, 100 = healthy.
struct SystemHealthReport {
  double overall_health = 0.0;
  std::int32_t system_status = 0;  // 0 from 85, 1 from 70, 2 from 50, 3 from 30, else 4
  double cpu_health = 0.0;
  double memory_health = 0.0;
  double gpu_health = 0.0;
  double storage_health = 0.0;
  double network_health = 0.0;
  double thermal_health = 0.0;
  double degradation_rate = 0.0;  // (100 - overall) / 100
  std::vector<std::string> critical_components;
  std::vector<std::string> degrading_components;
  bool maintenance_needed = false;
  std::int32_t maintenance_in_days = 0;
  std::vector<std::string> recommendations;
};

// Entry point of the intelligent bottleneck analysis: answers with the
// bottleneck analysis of the engine it was made for (in the service, the
// process-wide engine).
//
// Threading: keeps no state; the engine's analysis takes the engine's
// locks. The engine outlives its analyzer. The entry point is virtual so
// that tests can hand the engine fixed analyses.
class BottleneckAnalyzer {
 public:
  explicit BottleneckAnalyzer(CHEEngine& engine);
  virtual ~BottleneckAnalyzer() = default;
  BottleneckAnalyzer(const BottleneckAnalyzer&) = delete;
  BottleneckAnalyzer& operator=(const BottleneckAnalyzer&) = delete;

  virtual BottleneckAnalysis AnalyzeBottlenecks(const StateMetrics& metrics);

 private:
  CHEEngine& engine_;
};

// "IDLE" .. "INFECTED" for the activity states 0..7, "UNKNOWN" otherwise.
std::string GetSystemStateName(std::int32_t state);

}  // namespace Kestrune::CHE
