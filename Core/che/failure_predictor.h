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

// The health-model shape of a counter against its limit, with r = value /
// limit: 0.1 falling to 0 below r = 0.05 (a counter just starting to
// count), 0.02 up to r = 0.8, then rising quadratically without bound
// (0.82 at r = 1).
double ShapeFailureProbability(double value, double limit);

// Hours until a drive of `health` (0..1) losing `rate` of health per day
// reaches 0.1: at least 1, at most 17520 (two years). A rate of 0 or less,
// or a health outside (0, 1], gives 720.
std::int32_t EstimateHoursToFailure(double health, double rate);

// Predicts disk and component failures. A disk prediction grades one SMART
// reading: a health model over the counters and the drive's age, a Weibull
// age curve for the probability, critical and warning thresholds for the
// failure mode, a time estimate and the recommended actions. Component
// predictions are the engine's own failure-risk analysis.
//
// Threading: keeps no mutable state and takes no lock; the settings are
// fixed at construction, so both entry points are safe from any thread
// (PredictFailure takes whatever locks the engine's analysis takes). The
// engine outlives its predictor. The entry points are virtual so that tests
// can hand the engine fixed predictions.
class FailurePredictor {
 public:
  explicit FailurePredictor(CHEEngine& engine);
  virtual ~FailurePredictor() = default;
  FailurePredictor(const FailurePredictor&) = delete;
  FailurePredictor& operator=(const FailurePredictor&) = delete;

  // Logs the reading's values (and each critical counter) in category
  // che_engine. `drive` names the drive, e.g. "C:".
  virtual FailurePrediction PredictDiskFailure(const SMARTData& data, const std::string& drive);
  // The engine's PredictFailureIntelligent for the same arguments.
  virtual FailurePrediction PredictFailure(const StateMetrics& metrics,
                                           const std::string& component);

 private:
  CHEEngine& engine_;

  // Counters above these are a warning sign or critical.
  const std::int32_t reallocated_warning_ = 5;
  const std::int32_t reallocated_critical_ = 50;
  const std::int32_t pending_critical_ = 10;
  const std::int32_t uncorrectable_critical_ = 5;
  const std::int32_t temperature_warning_ = 50;  // °C; also lowers the health
  const std::int32_t ssd_life_critical_ = 5;     // percent left; 1..4 is critical
  // The age curve: a Weibull distribution over power-on hours.
  const double weibull_shape_ = 1.5;
  const double weibull_scale_hours_ = 50000.0;
  const double critical_probability_ = 0.9;  // above this the drive is critical
};

}  // namespace Kestrune::CHE
