#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/state_metrics.h"

namespace Kestrune::CHE {

// One drive's SMART counters as the failure predictor reads them. A counter
// of 0 or less counts as not measured.
struct SMARTData {
  std::int32_t reallocated_sectors = 0;
  std::int32_t pending_sectors = 0;
  std::int32_t uncorrectable_errors = 0;
  std::int32_t crc_errors = 0;
  std::int32_t power_on_hours = 0;
  std::int32_t power_cycles = 0;
  std::int32_t temperature = 0;  // °C
  std::int32_t wear_leveling_count = 0;
  std::int32_t ssd_life_left = 0;  // percent of rated life left; 0 = not reported
  std::string drive_model;
};

// A prediction of a component's failure.
struct FailurePrediction {
  std::int32_t component_type = 0;
  std::string component_id;
  double failure_probability = 0.0;  // 0..1
  std::int32_t time_to_failure_hours = 0;
  std::string failure_mode;
  double confidence = 0.0;  // 0..1
  bool failure_imminent = false;
  bool is_critical = false;
  bool requires_immediate_action = false;
  std::vector<std::string> risk_factors;
  std::vector<std::string> warning_signs;
  std::string recommendation;
  std::vector<std::string> recommended_actions;
  double degradation_rate = 0.0;
};

// Predicts disk and component failures. In this form every prediction has
// probability and confidence 0.
//
// Threading: stateless; safe from any thread.
class FailurePredictor {
 public:
  FailurePredictor() = default;

  FailurePrediction PredictDiskFailure(const SMARTData& data, const std::string& drive);
  FailurePrediction PredictFailure(const StateMetrics& metrics, const std::string& component);
};

}  // namespace Kestrune::CHE
