#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/system_state.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

class AlertPipelineTestPeer;

// A potential anomaly as the alert pipeline judges it.
struct AnomalyCandidate {
  std::string anomaly_id;
  std::string component_type;  // "CPU", "GPU", ...; part of the de-duplication key
  std::string component_id;    // part of the de-duplication key
  std::string metric_name;     // "utilization", "temperature", ...; part of the key
  double current_value = 0.0;  // compared with the context limits
  double baseline_value = 0.0;
  double deviation_percent = 0.0;  // signed
  double z_score = 0.0;            // signed
  std::int32_t correlated_signals = 0;
  // Passed on as the activity detector answers it, so it may also hold 8
  // (no state yet), which every rule treats as an unknown state.
  SystemState activity_state = IDLE;
  bool normal_for_context = false;
  std::int32_t sustained_seconds = 0;
  std::int32_t models_agreeing = 0;
  std::int32_t models_total = 0;
  double confidence = 0.0;  // percent 0..100
};

// The outcome of one stage.
struct StageResult {
  std::int32_t stage = 0;  // 1..7
  bool passed = false;
  std::string reason;
  double confidence = 0.0;     // the stage's own score
  std::int64_t timestamp = 0;  // steady ns when the stage started
};

// What the pipeline made of a candidate. Exactly one of alert_generated,
// monitor and ignored is set.
struct PipelineResult {
  std::string pipeline_id;  // 16 lower-case hex digits, new per run
  std::string anomaly_id;
  std::vector<StageResult> stages;  // one per stage run, in order
  std::int32_t stages_passed = 0;
  std::int32_t total_stages = 7;
  bool alert_generated = false;
  bool monitor = false;  // rejected at stage 2, 4, 5, 6 or 7
  bool ignored = false;  // rejected at stage 1 or 3
  // 1 until a stage rejects; a generated alert therefore carries 1.
  std::int32_t rejection_stage = 1;
  std::string rejection_reason;
  double final_confidence = 0.0;  // the candidate's confidence (percent)
  std::int32_t processing_time_ms = 0;
};

// The pipeline's settings; nothing changes them after construction.
struct AlertPipelineConfig {
  double deviation_threshold = 15.0;  // percent
  double z_score_threshold = 1.5;
  std::int32_t min_correlated_signals = 2;
  bool context_check_enabled = true;
  bool strict_context = false;
  std::int32_t min_sustained_seconds = 10;
  std::int32_t min_agreeing_models = 2;
  bool require_majority = false;
  double min_confidence = 50.0;  // percent
  bool state_adjusted_confidence = true;
  bool deduplication_enabled = true;
  std::int32_t dedup_window_seconds = 300;
};

// The seven-stage validation of potential anomalies: deviation,
// correlation, context, duration, model agreement, confidence and
// de-duplication. It stops at the first stage that rejects, classifies the
// candidate and queues one che_alert_pipeline row per verdict.
//
// Threading: Process may be called from any thread; mutex_ serialises it
// and guards processed_count_ and recent_alerts_. SetDatabaseHandler is
// called once before the first candidate. The queued row write runs on the
// database writer thread on its own copy of the result.
class AlertPipeline {
 public:
  // The system clock and the default settings.
  AlertPipeline();
  explicit AlertPipeline(const kestrune::platform::Clock& clock,
                         AlertPipelineConfig config = AlertPipelineConfig{});
  ~AlertPipeline();
  AlertPipeline(const AlertPipeline&) = delete;
  AlertPipeline& operator=(const AlertPipeline&) = delete;

  // Stores the database handler (not owned).
  void SetDatabaseHandler(Database::DbOperationsHandler* db);
  PipelineResult Process(const AnomalyCandidate& candidate);

 private:
  friend class AlertPipelineTestPeer;

  struct RecentAlertKey {
    std::string key;
    std::int64_t seen_at = 0;  // steady ns
  };

  // Logs the result and queues its row; called under mutex_.
  void SavePipelineResult(const PipelineResult& result);

  // Stage 1..7 on the candidate.
  StageResult RunStage(std::int32_t stage, const AnomalyCandidate& candidate);
  StageResult CheckDeviation(const AnomalyCandidate& candidate) const;
  StageResult CheckCorrelation(const AnomalyCandidate& candidate) const;
  StageResult CheckContext(const AnomalyCandidate& candidate) const;
  StageResult CheckTemporal(const AnomalyCandidate& candidate) const;
  StageResult CheckEnsemble(const AnomalyCandidate& candidate) const;
  StageResult CheckConfidence(const AnomalyCandidate& candidate) const;
  StageResult GenerateOrSuppress(const AnomalyCandidate& candidate);
  bool IsNormalForContext(const AnomalyCandidate& candidate) const;
  static std::string BuildAlertKey(const std::string& component_type,
                                   const std::string& component_id,
                                   const std::string& metric_name);
  static std::string GeneratePipelineId();
  // Drops the keys older than the window; called under mutex_.
  void PruneRecentAlerts();
  std::int64_t SteadyNs() const;

  const kestrune::platform::Clock& clock_;
  Database::DbOperationsHandler* db_ = nullptr;  // set once at start-up
  const AlertPipelineConfig config_;
  std::int32_t processed_count_ = 0;          // guarded by mutex_
  std::vector<RecentAlertKey> recent_alerts_;  // guarded by mutex_
  std::mutex mutex_;
};

}  // namespace Kestrune::CHE
