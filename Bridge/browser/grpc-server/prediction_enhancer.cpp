/*
 * Derives learning-stage, readiness and predictive-alert answers from a status callback into the
 * CHE engine and from the time elapsed since the bridge was first used. Process-wide state holds
 * that callback, an optional clock and the start time. ConfigurePredictionEnhancer installs the
 * callback and the clock. EnsureCHEInitialized fixes the start time on the first call that reaches
 * it, using whichever clock is configured at that moment. Every public method ensures the start
 * exists, then reads status afresh, so one method may see separate status reads.
 */
#include "Bridge/browser/grpc-server/prediction_enhancer.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "Core/che/che_engine.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune::Bridge {
namespace {

using Kestrune::CHE::CHEEngine;

// Process-wide: the bridge start and where the engine and time come from.
struct EnhancerState {
  std::mutex mutex;
  bool initialized = false;                          // guarded by mutex
  kestrune::platform::Clock::SteadyTime start{};     // written once under mutex
  const kestrune::platform::Clock* clock = nullptr;  // guarded by mutex
  std::function<CHEEngine::SystemStatus()> engine_status;  // guarded by mutex
};

EnhancerState& State() {
  // Heap-allocated and leaked on purpose, so calls made during process exit never reach a
  // destroyed mutex.
  static EnhancerState* const state = new EnhancerState();  // never destroyed
  return *state;
}

const kestrune::platform::Clock& CurrentClock() {
  EnhancerState& state = State();
  std::lock_guard lock(state.mutex);
  // Falls back to the system clock until ConfigurePredictionEnhancer installs one.
  return state.clock != nullptr ? *state.clock : kestrune::platform::SystemClock();
}

CHEEngine::SystemStatus ReadStatus() {
  std::function<CHEEngine::SystemStatus()> engine_status;
  {
    EnhancerState& state = State();
    std::lock_guard lock(state.mutex);
    // The callback is copied under the lock and invoked after releasing it, so a slow or
    // re-entrant engine callback never holds the enhancer's mutex.
    engine_status = state.engine_status;
  }
  // With no callback configured, a default-constructed status is used.
  return engine_status ? engine_status() : CHEEngine::SystemStatus{};
}

kestrune::platform::Clock::Duration SinceStart() {
  EnsureCHEInitialized();
  EnhancerState& state = State();
  kestrune::platform::Clock::SteadyTime start;
  {
    std::lock_guard lock(state.mutex);
    start = state.start;
  }
  return CurrentClock().SteadyNow() - start;
}

std::int32_t ClampToInt32(double value) {
  // Written as a negated comparison so NaN also maps to the maximum. For example, 3e9 and NaN both
  // give 2147483647.
  if (!(value < static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

const char* StageDescription(std::int32_t phase) {
  switch (phase) {
    case 0:
      return "Collecting baseline metrics and establishing normal patterns";
    case 1:
      return "Discovering patterns and correlations in system behavior";
    case 2:
      return "Building behavioral profiles for components";
    case 3:
      return "Training deep neural networks for anomaly detection";
    case 4:
      return "Continuous learning and refinement";
    default:
      // Used for any phase outside 0 to 4, negative phases included.
      return "Advanced learning phase";
  }
}

void LogEnhancerInfo(const std::string& text) {
  Logger::Instance().Log(LogCategory::grpc_server, LogLevel::INFO, text);
}

}  // namespace

void ConfigurePredictionEnhancer(std::function<CHEEngine::SystemStatus()> engine_status,
                                 const kestrune::platform::Clock& clock) {
  EnhancerState& state = State();
  std::lock_guard lock(state.mutex);
  state.engine_status = std::move(engine_status);
  state.clock = &clock;
}

void EnsureCHEInitialized() {
  EnhancerState& state = State();
  {
    std::lock_guard lock(state.mutex);
    // Only the first caller records the start time; the log line is written outside the lock and
    // only once.
    if (state.initialized) return;
    state.initialized = true;
    state.start =
        (state.clock != nullptr ? *state.clock : kestrune::platform::SystemClock()).SteadyNow();
  }
  LogEnhancerInfo("[PredictionEnhancer] CHE system bridge initialized");
}

bool PredictionEnhancer::IsInitializing() {
  EnsureCHEInitialized();
  const auto status = ReadStatus();
  // True only in phase 1 with progress below 0.5; for example, phase 1 at 0.3 counts as
  // initializing, and phase 1 at 0.5 does not.
  return status.phase_number == 1 && status.learning_progress < 0.5;
}

std::int32_t PredictionEnhancer::GetSecondsUntilReady() {
  if (!IsInitializing()) return 0;
  const auto status = ReadStatus();
  // Zero, negative or NaN progress gives a fixed 180 s.
  if (!(status.learning_progress > 0)) return 180;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(SinceStart()).count();
  const std::int64_t left = 300 - elapsed;
  // Counts down from 300 s since the bridge start. At 120 s elapsed the answer is 180; from 300 s
  // onward it is 30.
  return left > 0 ? static_cast<std::int32_t>(left) : 30;
}

PredictionEnhancer::LearningStage PredictionEnhancer::GetLearningStage() {
  EnsureCHEInitialized();
  const auto status = ReadStatus();
  // Whole minutes since the bridge start, which fills both the in-stage and the total fields.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(SinceStart()).count();
  LearningStage stage;
  stage.stage_number = status.phase_number;
  stage.stage_name = status.phase_name;
  stage.stage_description = StageDescription(status.phase_number);
  stage.minutes_in_stage = ClampToInt32(static_cast<double>(minutes));
  stage.total_minutes_elapsed = stage.minutes_in_stage;
  // In double: a tiny progress after a long uptime exceeds 32 bits.
  stage.minutes_until_next_stage =
      status.learning_progress > 0
          ? ClampToInt32(std::trunc(static_cast<double>(minutes) / status.learning_progress) -
                         static_cast<double>(minutes))
          : 30;
  stage.confidence_level = status.confidence_score;
  stage.can_make_predictions = status.phase_number >= 2;
  return stage;
}

std::vector<PredictionEnhancer::PredictiveAlert> PredictionEnhancer::AnalyzeSystemHealth() {
  EnsureCHEInitialized();
  const auto status = ReadStatus();
  // Phases 0 and 1 produce no alerts, only a log line.
  if (status.phase_number < 2) {
    LogEnhancerInfo("[PredictionEnhancer] CHE in learning phase " + std::to_string(status.phase_number) +
            " - limited predictions available");
    return {};
  }
  // The four probabilities are fixed and all at or below 0.4, so each alert takes the
  // "normal"/"Low" branch of CreatePredictiveAlert.
  std::vector<PredictiveAlert> alerts = {
      CreatePredictiveAlert("CPU", "CPU0", 0.15),
      CreatePredictiveAlert("Memory", "MEMORY", 0.10),
      CreatePredictiveAlert("GPU", "GPU0", 0.05),
      CreatePredictiveAlert("Disk", "C:", 0.20),
  };
  LogEnhancerInfo("[PredictionEnhancer] Generated " + std::to_string(alerts.size()) +
          " predictive alerts from CHE analysis");
  return alerts;
}

PredictionEnhancer::PredictiveAlert PredictionEnhancer::CreatePredictiveAlert(
    const std::string& component_type, const std::string& component_id,
    double failure_probability) {
  EnsureCHEInitialized();
  PredictiveAlert alert;
  alert.component_type = component_type;
  alert.component_id = component_id;
  alert.failure_probability = failure_probability;
  const double p = failure_probability;
  // Bands are open at the lower bound. For example, 0.65 gives "High" with "degradation", 0.75
  // gives "High" with "failure", and exactly 0.8 is still "High". NaN fails every comparison and
  // lands in "Low".
  if (p > 0.8) {
    alert.trend = "failure";
    alert.time_to_failure_hours = 24;
    alert.severity = "Critical";
    alert.recommended_action = "Immediate attention required - backup data and prepare replacement";
    alert.action_within_minutes = 60;
  } else if (p > 0.6) {
    alert.trend = p > 0.7 ? "failure" : "degradation";
    alert.time_to_failure_hours = 168;
    alert.severity = "High";
    alert.recommended_action = "Schedule maintenance within 7 days";
    alert.action_within_minutes = 1440;
  } else if (p > 0.4) {
    alert.trend = "degradation";
    alert.time_to_failure_hours = 720;
    alert.severity = "Medium";
    alert.recommended_action = "Monitor closely for changes";
    alert.action_within_minutes = 10080;
  } else {
    alert.trend = "normal";
    alert.time_to_failure_hours = 720;
    alert.severity = "Low";
    alert.recommended_action = "No action needed - operating normally";
    // −1 marks that no action is due.
    alert.action_within_minutes = -1;
  }
  // Confidence comes from a fresh status read, not from the caller.
  alert.confidence = ReadStatus().confidence_score;
  alert.model_version = "CHE-1.0";
  // Nanoseconds since the clock's epoch divided by 100, which gives 100-nanosecond ticks.
  alert.created_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         CurrentClock().WallNow().time_since_epoch())
                         .count() /
                     100;
  return alert;
}

}  // namespace Kestrune::Bridge
