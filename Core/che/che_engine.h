#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Kestrune::CHE {

// The analysis engine as the HTTP routes and the prediction enhancer read
// it. This form has no learning behind it: it answers as a freshly started
// engine (phase 0 "Initial Learning", no progress, no confidence) and has no
// failure predictor. Tests set the status it reports.
//
// Threading: every member may be called from any thread; mutex_ guards the
// status.
class CHEEngine {
 public:
  // The engine's learning state at one moment, fields in the engine's order.
  struct SystemStatus {
    std::string phase_name = "Initial Learning";
    std::int32_t phase_number = 0;
    double learning_progress = 0.0;  // samples of the phase / samples it needs
    bool is_active = false;
    std::int64_t last_update_time = 0;  // steady seconds
    std::int32_t total_anomalies = 0;
    double confidence_score = 0.0;  // 0..1
    bool decision_pipeline_enabled = false;
    bool v3_expansion_enabled = false;
    double growth_threshold = 0.0;
    double prune_threshold = 0.0;
    std::int32_t growth_cooldown_ms = 0;
    std::int32_t min_neuron_age_cycles = 0;
    std::int32_t growth_warmup_predictions = 0;
    bool advanced_tuning_allowed = false;
  };

  CHEEngine() = default;
  CHEEngine(const CHEEngine&) = delete;
  CHEEngine& operator=(const CHEEngine&) = delete;

  SystemStatus GetSystemStatus() const;

  // {"predictions":[...]}; without a failure predictor exactly
  // {"predictions":[]}.
  std::string GetFailurePredictionsJson() const;

  void SetSystemStatusForTest(const SystemStatus& status);

 private:
  mutable std::mutex mutex_;
  SystemStatus status_;  // guarded by mutex_
};

}  // namespace Kestrune::CHE
