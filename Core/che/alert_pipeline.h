#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Core/che/system_state.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

// A potential anomaly as the alert pipeline judges it.
struct AnomalyCandidate {
  std::string anomaly_id;
  std::string component_type;
  std::string component_id;
  std::string metric_name;
  double current_value = 0.0;
  double baseline_value = 0.0;
  double deviation_percent = 0.0;
  double z_score = 0.0;
  std::int32_t correlated_signals = 0;
  SystemState activity_state = IDLE;
  bool normal_for_context = false;
  std::int32_t sustained_seconds = 0;
  std::int32_t models_agreeing = 0;
  std::int32_t models_total = 0;
  double confidence = 0.0;  // percent 0..100
};

// What the pipeline made of a candidate.
struct PipelineResult {
  std::int32_t stages_passed = 0;
  bool alert_generated = false;
  bool monitor = false;
  std::string rejection_reason;
  double final_confidence = 0.0;
};

// The seven-stage validation of potential anomalies. In this form no
// candidate passes a stage.
//
// Threading: every member may be called from any thread; mutex_ guards the
// pipeline's state.
class AlertPipeline {
 public:
  AlertPipeline() = default;
  AlertPipeline(const AlertPipeline&) = delete;
  AlertPipeline& operator=(const AlertPipeline&) = delete;

  PipelineResult Process(const AnomalyCandidate& candidate);
  // Stores the database handler (not owned).
  void SetDatabaseHandler(Database::DbOperationsHandler* db);

 private:
  mutable std::mutex mutex_;
  Database::DbOperationsHandler* db_ = nullptr;  // guarded by mutex_
};

}  // namespace Kestrune::CHE
