#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::Bridge {

// The analysis engine's learning state as the health-predictions document
// shows it: whether predictions are still being prepared and for how long,
// where the engine stands in its learning stages, and predictive alerts for
// the main components once the engine has learned enough.
//
// Every operation is static and reads a fresh engine status; the only
// process-wide state is the bridge start (the first call of any
// operation), from which all elapsed times are measured.
//
// Threading: callable from any thread; the one-time set-up and the
// configuration are guarded by one process-wide mutex.
class PredictionEnhancer {
 public:
  struct PredictiveAlert {
    std::string component_type;  // "CPU", "Memory", "GPU", "Disk"
    std::string component_id;    // "CPU0", "MEMORY", "GPU0", "C:"
    std::string trend;           // "failure", "degradation", "normal"
    double failure_probability = 0.0;
    double time_to_failure_hours = 0.0;
    double confidence = 0.0;  // the engine's overall confidence
    std::string severity;     // "Critical", "High", "Medium", "Low"
    std::string recommended_action;
    std::int64_t action_within_minutes = -1;  // -1: no action needed
    std::string model_version;
    std::int64_t created_at = 0;  // 100-ns ticks since 1970-01-01 UTC
    std::vector<std::string> detail_lines;
  };

  struct LearningStage {
    std::int32_t stage_number = 0;
    std::string stage_name;
    std::string stage_description;
    std::int32_t minutes_in_stage = 0;
    std::int32_t minutes_until_next_stage = 0;
    std::int32_t total_minutes_elapsed = 0;
    double confidence_level = 0.0;
    bool can_make_predictions = false;
  };

  // True while the engine is in phase 1 and less than half through it.
  static bool IsInitializing();
  // 0 when not initialising; else 180 without progress, or 300 minus the
  // seconds since the bridge start (30 once that is not positive).
  static std::int32_t GetSecondsUntilReady();
  static LearningStage GetLearningStage();
  // Empty before phase 2; then the four component alerts.
  static std::vector<PredictiveAlert> AnalyzeSystemHealth();
  static PredictiveAlert CreatePredictiveAlert(const std::string& component_type,
                                               const std::string& component_id,
                                               double failure_probability);
};

// Where the operations find the engine's status and the time. The service
// host calls this once before the first health-predictions request; without
// it the system clock is used and the engine reads as freshly started.
void ConfigurePredictionEnhancer(
    std::function<Kestrune::CHE::CHEEngine::SystemStatus()> engine_status,
    const kestrune::platform::Clock& clock);

// Records the bridge start on the first call; later calls do nothing.
void EnsureCHEInitialized();

}  // namespace Kestrune::Bridge
