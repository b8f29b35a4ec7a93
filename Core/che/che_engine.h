#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

// The analysis engine as the service host drives it and the HTTP routes and
// the prediction enhancer read it. This form has no learning behind it: it
// can be initialised, started and stopped, answers as a freshly started
// engine (phase 0 "Initial Learning", no progress, no confidence), has no
// failure predictor and so does nothing with SMART counters. Tests set the
// status it reports.
//
// Threading: every member may be called from any thread; mutex_ guards the
// status; the running flag is atomic.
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
  // Stops the engine.
  ~CHEEngine();
  CHEEngine(const CHEEngine&) = delete;
  CHEEngine& operator=(const CHEEngine&) = delete;

  // Binds the engine to the database (which may be null); `context` is not
  // used. True once initialised.
  bool Initialize(std::shared_ptr<void> context, Database::DbOperationsHandler* database);
  // Marks the engine running; true (also when it already ran).
  bool Start();
  // Marks the engine stopped; nothing to save yet.
  void Stop();
  bool IsRunning() const { return running_.load(); }

  // One drive's SMART counters for the disk-failure prediction. Nothing
  // happens unless the engine runs past its first learning phase, and this
  // form has no predictor to feed even then.
  void ProcessSMARTData(const std::string& drive, std::int32_t reallocated_sectors,
                        std::int32_t pending_sectors, std::int32_t uncorrectable_errors,
                        std::int32_t crc_errors, std::int32_t power_on_hours,
                        std::int32_t power_cycles, std::int32_t temperature_celsius);

  SystemStatus GetSystemStatus() const;

  // {"predictions":[...]}; without a failure predictor exactly
  // {"predictions":[]}.
  std::string GetFailurePredictionsJson() const;

  void SetSystemStatusForTest(const SystemStatus& status);

 private:
  mutable std::mutex mutex_;
  SystemStatus status_;  // guarded by mutex_
  Database::DbOperationsHandler* database_ = nullptr;  // guarded by mutex_
  std::atomic<bool> running_{false};
};

}  // namespace Kestrune::CHE
