#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/state_metrics.h"

namespace Kestrune::CHE {

class CHEEngine;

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
  std::int32_t kind = 0;  // 1 when a critical SMART threshold is exceeded
  std::string component_id;
  double failure_probability = 0.0;  // 0..1 for components; may exceed 1 for disks
  std::int32_t time_to_failure_hours = 0;
  std::string failure_mode;
  double confidence = 0.0;  // 0..1
  bool needs_attention = false;  // failure expected within 24 hours
  bool is_critical = false;
  bool immediate_action = false;
  std::vector<std::string> risk_factors;
  std::vector<std::string> warning_signs;
  std::string recommendation;
  std::vector<std::string> recommendations;
  double degradation_rate = 0.0;  // health lost per day; 0 when not computed
};

// Predicts disk and component failures. Component predictions are the
// engine's own failure-risk analysis; the disk prediction grades the SMART
// counters against their critical thresholds only (no age curve or health
// model yet).
//
// Threading: keeps no state of its own; safe from any thread. The engine
// outlives its predictor. The entry points are virtual so that tests can
// hand the engine fixed predictions.
class FailurePredictor {
 public:
  explicit FailurePredictor(CHEEngine& engine);
  virtual ~FailurePredictor() = default;
  FailurePredictor(const FailurePredictor&) = delete;
  FailurePredictor& operator=(const FailurePredictor&) = delete;

  virtual FailurePrediction PredictDiskFailure(const SMARTData& data, const std::string& drive);
  // The engine's PredictFailureIntelligent for the same arguments.
  virtual FailurePrediction PredictFailure(const StateMetrics& metrics,
                                           const std::string& component);

 private:
  CHEEngine& engine_;
};

}  // namespace Kestrune::CHE
