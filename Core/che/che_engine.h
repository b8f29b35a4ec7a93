#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Core/che/activity_context_detector.h"
#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/ai_save_manager.h"
#include "Core/che/alert_pipeline.h"
#include "Core/che/anomaly_correlator.h"
#include "Core/che/anomaly_detector.h"
#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/che_ai_paths.h"
#include "Core/che/che_decision_manager.h"
#include "Core/che/decision.h"
#include "Core/che/proposed_event.h"
#include "Core/che/confidence_calculator.h"
#include "Core/che/degradation_scorer.h"
#include "Core/che/ensemble_voter.h"
#include "Core/che/failure_predictor.h"
#include "Core/che/feedback_learning.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/che/process_trust_table.h"
#include "Core/che/state_metrics.h"
#include "Core/che/time_context_provider.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

class CHEEngineTestPeer;

// Starts one thread running the given body (the service host's form).
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// The analysis engine: it owns every learning and decision component, the
// learning counters, the sample queue with its worker and the engine-wide
// tables. The telemetry collector hands it a batch of metrics every 5 s;
// the worker counts one sample per batch and moves through the five
// learning phases. Its save manager persists its state through the
// database write queue.
//
// Threading contract:
//  - ProcessTelemetryBatch and ProcessProcessData are called by the
//    telemetry collector, one call at a time; ProcessSMARTData by the SMART
//    worker. Initialize, Start and Stop are called from one thread (the
//    service host's). The status and statistics queries may be called from
//    any thread.
//  - data_queue_mutex_ guards data_queue_ (with data_queue_cv_); the worker
//    never holds it while it processes a sample.
//  - metrics_mutex_ guards current_metrics_, the four last_* readings and
//    seasonal_baselines_: the worker writes them, request threads read them.
//  - Each other mutex guards the members declared with it. The counters,
//    the phase and running_ are atomics read without a lock.
//  - batch_intake_ belongs to the collector thread and training_schedule_
//    to the thread that processes samples; statistics_smoothing_ locks
//    itself.
//  - oneshot_mutex_ with oneshot_cv_ guards the cancel flags of the two
//    one-shot threads (first priors fetch, auto-save enabler);
//    priors_wait_mutex_ with priors_cv_ guards priors_running_.
//  - Engine threads are created through the thread starter; Stop and the
//    destructor join every one of them.
class CHEEngine {
 public:
  // The engine's learning state at one moment, fields in the engine's order.
  // The member defaults are what a reader answers when it has no engine.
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

  // Figures of the engine and its models.
  struct Statistics {
    std::int32_t total_samples_processed = 0;
    std::int32_t total_anomalies_detected = 0;
    std::int32_t total_patterns_learned = 0;
    std::int32_t total_behavioral_signatures = 0;
    double average_confidence = 0.0;
    double neural_network_error = 0.0;
    double false_positive_rate = 0.0;
    double detection_accuracy = 0.0;
    double memory_usage_mb = 0.0;
    double processing_time_ms = 0.0;
    double lstm_training_loss = 0.0;
    double lstm_reconstruction_error = 0.0;
    std::int32_t lstm_processed_samples = 0;
    std::int32_t lstm_batches_processed = 0;
    double lstm_learning_rate = 0.001;
    double lstm_gradient_norm = 0.0;
    double nn_training_error = 0.0;
    double nn_validation_accuracy = 0.0;
    std::int32_t nn_epochs_completed = 0;
    bool is_training = false;
    std::int64_t last_training_time = 0;
    std::int32_t training_batch_size = 32;
    std::int32_t samples_until_next_training = 0;
  };

  struct LearningStageInfo {
    std::int32_t number = 0;  // 1..5
    std::string name;
    std::string status;  // "Completed", "In Progress" or "Pending"
    double progress = 0.0;  // percent
    std::int64_t started_at = 0;
    std::int64_t completed_at = 0;
    std::int32_t samples_collected = 0;
    std::int32_t samples_required = 0;
  };

  struct LearningProgress {
    std::vector<LearningStageInfo> stages;
    std::string current_phase;
    double overall_progress = 0.0;  // percent
    std::int64_t estimated_completion_time = 0;
  };

  // The telemetry service's batch: one entry per metric.
  struct TelemetryBatch {
    struct Metric {
      std::string component_type;
      std::string component_id;
      std::string metric_name;
      double value = 0.0;
    };
    std::vector<Metric> metrics;
    std::int64_t timestamp = 0;
  };

  // One queued sample: one metric of one batch.
  struct TelemetryData {
    std::string component_type;
    std::string component_id;
    std::string metric_name;
    double value = 0.0;
    std::int64_t batch_timestamp = 0;
    std::int32_t batch_number = 0;
    bool last_in_batch = false;
  };

  // One running statistic (Welford).
  struct ComponentBaseline {
    double mean = 0.0;
    double std_dev = 0.0;
    double variance = 0.0;
    double min = 1.7976931348623157e308;
    double max = -1.7976931348623157e308;
    double m2 = 0.0;
    std::int32_t count = 0;
    std::deque<double> window;
  };

  // One process usage sample.
  struct ProcessSample {
    std::string process_name;
    double cpu_percent = 0.0;
    double memory = 0.0;
    double disk_io = 0.0;
    double network_io = 0.0;
    double gpu_percent = 0.0;
    std::int64_t timestamp = 0;  // 100-ns ticks since 1970
  };

  // One entry of the engine's anomaly list.
  struct AnomalyRecord {
    std::string key;
    double value = 0.0;
    double expected = 0.0;
    double std_dev = 0.0;
    std::string context;
    std::int64_t timestamp = 0;  // 100-ns ticks since 1970
    std::string component;
    std::string metric;
  };

  // A finding of one detector, before validation.
  struct PotentialAnomaly {
    std::string id;
    std::string source;
    std::string component;
    std::string component_id;
    std::string description;
    double score = 0.0;
    double confidence = 0.0;
    double distance_to_threshold = 0.0;
    double alert_threshold = 0.0;
    std::int64_t timestamp = 0;  // seconds since 1970
    std::string severity;
    bool escalating = false;
    std::vector<std::string> signals;
    // The record's metric name (empty when the detector names none); it
    // keeps keys and tags apart from the numbers in the texts.
    std::string metric;
  };

  // An anomaly that is to become an alert.
  struct AnomalyReport {
    std::string id;
    std::string component;
    std::string component_id;
    double score = 0.0;
    double confidence = 0.0;
    std::string severity;
    std::string description;
    std::string recommendation;
    std::vector<std::string> signals;
    std::int64_t timestamp = 0;  // seconds since 1970
    std::string metric;  // copied from the potential anomaly
  };

  // A condition seen repeatedly.
  struct SustainedCondition {
    std::string condition;
    std::string component_id;
    std::int64_t first_seen = 0;  // steady ns
    std::int64_t last_seen = 0;   // steady ns
    std::int32_t count = 0;
    double peak_score = 0.0;
    bool active = false;
  };

  // The engine's record of an alert it let through.
  struct EngineAlert {
    std::string id;
    std::int32_t priority = 1;
    std::string title;
    std::string message;
    std::string recommendation;
    double confidence = 0.0;
    std::vector<std::string> evidence;
    std::vector<std::string> components;
    bool requires_action = false;
    bool acknowledged = false;
    std::int64_t timestamp = 0;  // seconds since 1970
    std::string context;
  };

  // The plain baselines summed up by component type, for the save manager.
  struct BaselineSummary {
    double cpu_mean = 0.0;
    double memory_mean = 0.0;
    double gpu_mean = 0.0;
    double disk_mean = 0.0;
    double network_mean = 0.0;
    double confidence = 0.0;  // 0..0.8
    std::int32_t total_samples = 0;
  };

  // One entry of the anomaly list as the save manager stores it.
  struct AnomalySaveRecord {
    std::int64_t timestamp = 0;  // seconds since 1970
    std::string component_type;
    std::string component_id;
    std::string anomaly_type;
    std::int32_t severity = 0;
    double confidence = 0.0;
    std::string description;
    bool resolved = false;
    std::string context;             // the activity state's name
    std::int64_t timestamp_ticks = 0;  // 100-ns ticks since 1970
  };

  // Seasonal temperature baseline of one component, hour and load band.
  struct SeasonalBucket {
    double mean_temp = 0.0;  // °C
    std::int32_t sample_count = 0;
  };

  // What the engine runs on. Tests give a fake clock, a thread starter that
  // can fail or hold a thread, and a prepared save manager.
  struct Services {
    const kestrune::platform::Clock* clock = &kestrune::platform::SystemClock();
    ThreadStarter start_thread;  // empty: StartHostThread
    // Adopted by Initialize in place of a new manager.
    std::unique_ptr<AISaveManager> save_manager;
    // Test seams; production leaves them empty. The score source answers
    // in place of the LSTM on closing records; the observers see every
    // potential anomaly stored and every report built into an event, on
    // the calling thread.
    std::function<double(const StateMetrics&)> lstm_score_source;
    std::function<void(const PotentialAnomaly&)> observe_potential_anomaly;
    std::function<void(const AnomalyReport&)> observe_anomaly_report;
    // Replace the engine's analyzer, failure predictor and degradation
    // scorer, so that tests can drive the periodic analyses with fixed
    // results. Each is called once by the constructor with the engine.
    std::function<std::unique_ptr<BottleneckAnalyzer>(CHEEngine&)> make_bottleneck_analyzer;
    std::function<std::unique_ptr<FailurePredictor>(CHEEngine&)> make_failure_predictor;
    std::function<std::unique_ptr<DegradationScorer>(CHEEngine&)> make_degradation_scorer;
    // The database the signature collector loads from at construction;
    // null: the process-wide facade.
    Database::DbOperationsHandler* database = nullptr;
  };

  // One confidence and one vote per model family (confidences 0..100).
  struct EnsembleStatus {
    double lstm_confidence = 0.0;
    double neural_confidence = 0.0;
    double pattern_confidence = 0.0;
    double statistical_confidence = 0.0;
    double context_confidence = 0.0;
    std::string lstm_vote = "Learning";
    std::string neural_vote = "Learning";
    std::string pattern_vote = "Learning";
    std::string statistical_vote = "Learning";
    std::string context_vote = "Learning";
  };

  // One stage of the alert pipeline's funnel.
  struct StageStatistics {
    std::string name;
    std::int32_t processed = 0;
    std::int32_t passed = 0;
    std::int32_t rejected = 0;
    double pass_rate = 0.0;  // percent
  };

  // The alert pipeline's funnel over a time window.
  struct PipelineStatistics {
    std::vector<StageStatistics> stages;  // seven when the database is open
    std::int32_t total_processed = 0;
    std::int32_t alerts_generated = 0;
    double rejection_rate = 0.0;  // percent
    std::int64_t window_seconds = 0;
  };

  // The real clock and host threads.
  CHEEngine();
  explicit CHEEngine(Services services);
  // Stops the engine and joins every thread it still owns.
  ~CHEEngine();
  CHEEngine(const CHEEngine&) = delete;
  CHEEngine& operator=(const CHEEngine&) = delete;

  // Binds the engine to the database (null: the process-wide handler) and
  // starts its save manager. `context` is not used. False when a standard
  // exception ended the initialisation.
  bool Initialize(std::shared_ptr<void> context, Database::DbOperationsHandler* database);
  // Starts the worker and the priors threads; true when the engine runs
  // (also when it already ran), false when a thread could not be started.
  bool Start();
  // Drains the sample queue, ends the engine's threads and saves.
  void Stop();
  bool IsRunning() const { return running_.load(); }

  // One telemetry batch, split into one queued sample per metric.
  void ProcessTelemetryBatch(const TelemetryBatch& batch);
  // One process's usage sample.
  void ProcessProcessData(const std::string& process_name, const std::string& process_path,
                          double cpu_percent, double memory, double disk_io,
                          double network_io, double gpu_percent);
  // One drive's SMART counters. Nothing happens unless the engine runs past
  // its first learning phase.
  void ProcessSMARTData(const std::string& drive, std::int32_t reallocated_sectors,
                        std::int32_t pending_sectors, std::int32_t uncorrectable_errors,
                        std::int32_t crc_errors, std::int32_t power_on_hours,
                        std::int32_t power_cycles, std::int32_t temperature_celsius);

  SystemStatus GetSystemStatus() const;
  Statistics GetStatistics() const;
  LearningProgress GetLearningPhases() const;
  double GetEstimatedAccuracy() const;

  // The intelligent analyses of one metrics record (any thread). The
  // bottleneck analysis and the failure-risk prediction may propose events;
  // the health report runs both.
  BottleneckAnalysis AnalyzeBottlenecksIntelligent(const StateMetrics& metrics);
  FailurePrediction PredictFailureIntelligent(const StateMetrics& metrics,
                                              const std::string& component);
  SystemHealthReport GenerateIntelligentHealthReport(const StateMetrics& metrics);
  // The first value of the confidence calculator's settings (always 0).
  double GetMLConfidence() const;

  // The status and UI queries (any thread). The three documents work on a
  // copy of the current metrics and let a component's exception through.
  std::vector<AlarmRecord> GetActiveAlarms() const;
  std::vector<EarlyWarningRecord> GetEarlyWarnings() const;
  bool IsDecisionPipelineEnabled() const { return decision_pipeline_enabled_.load(); }
  std::string GetBottleneckAnalysisJson();
  std::string GetDegradationJson();
  std::string GetFailurePredictionsJson();
  EnsembleStatus GetEnsembleStatus() const;
  std::vector<std::string> GetLearningRecommendations() const;
  PipelineStatistics GetPipelineStatistics(std::int32_t hours) const;
  // The threshold manager and the feedback learner for the status
  // documents (null when absent); each locks itself.
  const AdaptiveThresholdManager* GetThresholdManager() const { return threshold_manager_.get(); }
  const FeedbackLearning* GetFeedbackLearning() const { return feedback_learning_.get(); }

  // The busiest `limit` behaviour signatures as a JSON array; "" when there
  // is none or building fails.
  std::string ExportBehavioralSignatureJson(std::uint64_t limit);
  // Replaces the known-process table of the cloud priors; expiry `ttl_s`
  // seconds ahead (3600 when below 1).
  void SetKnownProcesses(std::int32_t ttl_s,
                         const std::unordered_map<std::int32_t, std::vector<std::string>>& lists);

  // Cloud-exchange reports of the cloud clients, into the process-wide
  // counters (and the che_cloud_stats row when the engine has a database).
  void RecordAdviceResult(bool success, std::int32_t elapsed_ms, bool cache_hit,
                          const std::string& text);
  void RecordCloudResult(bool success);
  void RecordCloudConnectivity(bool success);
  void RecordRollupFlush(std::int32_t states, std::int32_t samples);
  std::string GetCloudStatsJson() const;

  // The four last seasonal inputs and the seasonal buckets at one moment.
  struct SeasonalSnapshot {
    std::optional<double> last_cpu_load;
    std::optional<double> last_cpu_temp;
    std::optional<double> last_gpu_load;
    std::optional<double> last_gpu_temp;
    std::unordered_map<std::string, SeasonalBucket> buckets;
  };

  // The one entry of every proposal to the decision manager. During the
  // first 90 s of the engine's life proposals below severity 3 are answered
  // here and dropped. Never lets a standard exception out.
  Decision SubmitProposal(const ProposedEvent& event);
  // The user's verdict on an anomaly, for the feedback learner.
  void SubmitUserFeedback(const std::string& anomaly_id, bool marked_incorrect);

  // Validates one potential anomaly through the alert pipeline and drops,
  // stores or upgrades it. Called on the worker and on the process and
  // SMART intake threads.
  void StorePotentialAnomaly(const PotentialAnomaly& anomaly);

  // "Idle", "Gaming", "Conferencing" or "Working", by the detected activity.
  std::string GetCurrentActivityLabel() const;
  // The display name of the process that drives the load, or "".
  std::string GetLikelyCauseProcess();
  // IdentifyTopProcess itself; exceptions reach the caller.
  std::string IdentifyTopProcess();

  // "IDLE" .. "MAINTENANCE" for 0..5, "UNKNOWN" for anything else.
  static std::string GetStateName(std::int32_t state);
  // The state-specific baseline under component_metric_state once it holds
  // more than 30 values, else the plain one (created when missing).
  ComponentBaseline GetContextualBaseline(const std::string& component,
                                          const std::string& metric,
                                          const std::string& state_name);
  // The newest `length` window values of the plain baseline under `key`,
  // padded with its mean; zeros for a missing key.
  std::vector<double> GetRecentSequence(const std::string& key, std::size_t length);
  // Copies taken under metrics_mutex_, for readers off the worker.
  StateMetrics GetCurrentMetricsSnapshot() const;
  SeasonalSnapshot GetSeasonalSnapshot() const;

  // 6.0 up to phase 1, 4.5 in phase 2, 3.0 in phase 3, then just above 2.4.
  static double GetPhaseAlertThreshold(const std::string& component_key, std::int32_t phase);
  // "CHE_" and 16 lower-case hexadecimal digits.
  static std::string GenerateAnomalyId();

  // For the save manager: the plain baselines' means by component type
  // ("CPU", "Memory", "GPU", "Disk", "Network"), averaged over the
  // baselines whose key begins with the type and "_" and that hold a value.
  BaselineSummary GetBaselineSummary();
  // The newest `max_count` entries of the anomaly list, oldest first.
  std::vector<AnomalySaveRecord> GetRecentAnomalyRecords(std::int32_t max_count);
  // Queues one che_state_history row of the detected activity state.
  void SaveStateHistoryToDatabase();

 private:
  friend class CHEEngineTestPeer;
  friend class AISaveManager;

  // Phase names and the samples each phase needs before the next one.
  static const char* PhaseName(std::int32_t phase);
  static std::int64_t PhaseRequirement(std::int32_t phase);

  void WorkerThreadFunc();
  // One dequeued sample: checks, pipeline and learning-phase update.
  void ProcessQueuedSample(TelemetryData& data);
  void ProcessDataBatch(const TelemetryData& data);
  void UpdateLearningPhase();
  void WriteDashboard(std::int64_t samples);
  void ProcessPerSampleChecks();
  void ApplyCriticalFixes();
  void SaveLearningProgressToDatabase();

  // Baselines (worker thread; each takes baselines_mutex_ itself).
  void UpdateBaseline(const std::string& component_key, const std::string& metric_name,
                      double value);
  // The ageing step on the baseline under the metric key.
  void AgeBaseline(const std::string& metric_key);
  void UpdateContextualBaseline(const std::string& metric_key, double value,
                                const std::string& state_name);
  void RecordAnomaly(const std::string& metric_key, double value,
                     const ComponentBaseline& baseline, const std::string& state_name);

  // GetContextualBaseline without the recent-value window, which the
  // per-record deviation does not need.
  ComponentBaseline GetContextualBaselineFigures(const std::string& component,
                                                 const std::string& metric,
                                                 const std::string& state_name);
  // The lookup of both, with baselines_mutex_ held.
  const ComponentBaseline& ContextualBaselineLocked(const std::string& component,
                                                    const std::string& metric,
                                                    const std::string& state_name);

  // Pipeline stages (worker thread), in the order ProcessDataBatch runs
  // them; `total` is the sample counter as the record found it.
  void ReportRejectedRecord(const TelemetryData& data);
  // Counts the sample the closing record ends and runs what is due on it.
  void CloseSample();
  void RunPeriodicAnalyses();
  void MapIntoStateMetrics(const TelemetryData& data);
  void RunTenSampleBlock(std::int64_t total);
  // Folds the component's last load and temperature into its seasonal
  // bucket for `hour`; may propose "same_load_hotter".
  void UpdateSeasonalBaseline(const std::string& component, const std::string& component_id,
                              const std::string& title, double load, double temperature,
                              int hour, std::int64_t now_ticks);
  // The activity state of the record alone; IDLE without a detector.
  std::int32_t ScoreRecordState(const TelemetryData& data, std::int64_t total);
  double ScoreSamplePattern(const TelemetryData& data, std::int64_t total);
  double ScoreRecordFeatures(const TelemetryData& data, std::int64_t total);
  void RefreshSignatureCount(std::int64_t total);
  // Stages 15 to 17 on one record.
  void LearnFromRecord(const TelemetryData& data, const std::string& metric_key,
                       const std::string& state_label, std::int64_t total, bool anomaly_found);
  // Stage 18: the progress line.
  void LogProgress(std::int64_t total, std::int32_t phase);
  // Stage-12 deviation of `value` from `baseline`.
  static double ContextualDeviation(const ComponentBaseline& baseline, double value);
  // Stages 13.1, 13.3, 13.4 and 14 over plain values; whether the record
  // was found anomalous. The potential-anomaly checks run between the
  // record's own signal and the model signals.
  bool DecideAnomaly(const TelemetryData& data, const std::string& component_key,
                     const std::string& metric_key, const std::string& state_label,
                     const ComponentBaseline& baseline, double deviation, double lstm_score,
                     double nn_score, std::int32_t phase);
  // Stage 16 on one record.
  void RunNetworkTrainingStep(const TelemetryData& data, std::int64_t total);
  std::tm LocalNow() const;

  // Validation (any thread; see StorePotentialAnomaly).
  AnomalyCandidate BuildPipelineCandidate(const PotentialAnomaly& anomaly);
  // One sighting of a condition; the whole seconds its current run lasts.
  std::int32_t TrackSustainedCondition(const std::string& condition,
                                       const std::string& component_id, double score);
  // Stores (or refreshes) the entry and marks escalation.
  void StoreInList(const PotentialAnomaly& anomaly);
  // The alert gate: whether the report may become an alert.
  bool ShouldGenerateAlert(const AnomalyReport& report) const;
  // Events (any thread).
  void BuildAnomalyEvent(const AnomalyReport& report);
  EngineAlert GenerateAlert(const AnomalyReport& report) const;
  // True when the alert is held back; records its time when it is not.
  bool IsAlertInCooldown(const EngineAlert& alert);
  std::int32_t CurrentState() const;

  // Hooks of the per-sample pipeline that later work fills; each is called
  // where the pipeline needs it.
  // The potential-anomaly checks of one record (LSTM pattern, thermal,
  // memory, disk, network), run on the worker.
  void RunPotentialAnomalyChecks(const TelemetryData& data, const std::string& component_key,
                                 const std::string& metric_key, const std::string& state_label,
                                 double lstm_score);
  // The checks one by one; each returns at once on a record it does not
  // look at.
  void RunPatternCheck(const TelemetryData& data, const std::string& component_key,
                       const std::string& state_label, double lstm_score);
  void RunThermalCheck(const TelemetryData& data, const std::string& component_key,
                       const std::string& state_label);
  void RunMemoryCheck(const TelemetryData& data, const std::string& state_label);
  void RunDiskCheck(const TelemetryData& data, const std::string& state_label);
  void RunNetworkCheck(const TelemetryData& data, const std::string& component_key,
                       const std::string& state_label);
  // The pattern check's description of any record but one of the "System
  // interrupts" process, and its confidence.
  std::string DescribePattern(const TelemetryData& data, const ComponentBaseline& baseline,
                              const std::string& component_key, const std::string& state_label,
                              double lstm_score);
  double PatternConfidence(const std::string& component_key, const std::string& metric,
                           const std::string& state_label, double lstm_score);
  // Whether the check's gate key held back a finding within the last
  // minute.
  bool IsDetectorGated(const std::string& gate, kestrune::platform::Clock::SteadyTime now);
  // The common ending of a check that fires: id, time, threshold figures
  // and metric; sets the gate key (if any) to `started`, then stores.
  void FinishPotentialAnomaly(PotentialAnomaly& anomaly, const std::string& metric,
                              const std::string* gate,
                              kestrune::platform::Clock::SteadyTime started);
  // The periodic whole-machine analyses, run on the worker every 20 samples.
  // Each sorts its analysis into bands: nothing, a log line, a potential
  // anomaly or an anomaly report.
  void RunBottleneckAnalysis(const StateMetrics& metrics);
  void RunFailurePrediction(const StateMetrics& metrics);
  void RunDegradationAnalysis(const StateMetrics& metrics);
  // Queues the write of one state-specific baseline; called with
  // baselines_mutex_ held, so it may only hand work to the write queue.
  void SaveBaselineToDatabase(const std::string& key, const ComponentBaseline& baseline,
                              const std::string& context);
  // The restore at initialisation: counters, learned baselines, signatures
  // and counts; queues the daily clean-up when it is due.
  void LoadLearningDataFromDatabase();
  // Initialises the LSTM and loads both model files from the model folder,
  // else from a legacy folder (then copied into the model folder).
  void LoadModelFiles(const ModelFolders& folders);
  // Sets the process-wide cloud-exchange counters from their stored row;
  // a failure costs only them.
  void RestoreCloudCounters();
  // Fills the seasonal buckets from their table; a failure costs only them.
  void RestoreSeasonalBaselines();
  void LoadLearningProgressFromDatabase();
  // The daily clean-up of the engine tables, on the write-queue worker.
  static void RunDailyCleanup(Database::DbOperationsHandler& db);
  // The one-shot threads wait until `deadline` unless cancelled first.
  void FirstPriorsFetchThread(kestrune::platform::Clock::SteadyTime deadline);
  void PriorsRefreshThread();
  void AutoSaveEnablerThread(kestrune::platform::Clock::SteadyTime deadline);
  // Starts a thread through the thread starter.
  std::thread StartThread(std::function<void()> body);
  // The model confidence (0..100) of the analyses, with `third_score` as
  // the third model's score; 0 without a confidence calculator.
  double ModelConfidence(double third_score) const;
  std::int32_t AnalysisState() const;
  // The steps of PredictFailureIntelligent after the component's own rule;
  // each adjusts the estimate's probability and confidence in place and
  // may add a warning sign or a risk factor.
  void ApplyLstmFailureView(const StateMetrics& metrics, FailurePrediction& result);
  void ApplyPipelineFailureVerdict(const std::string& component, std::int32_t state,
                                   FailurePrediction& result);
  void ApplyModelFailureConfidence(FailurePrediction& result);
  void ApplyFeedbackFailureView(const std::string& component, FailurePrediction& result);
  void ApplyBaselineFailureView(const std::string& component, FailurePrediction& result);
  // The failure_risk proposal of the finished estimate.
  void ProposeFailureRisk(const std::string& component, const FailurePrediction& result);
  std::int64_t NowSeconds() const;
  // Cancels and joins the named one-shot threads.
  void StopFirstPriorsFetch();
  void StopAutoSaveEnabler();

  // Services first: everything below may use them.
  const kestrune::platform::Clock& clock_;
  ThreadStarter start_thread_;
  std::unique_ptr<AISaveManager> prepared_save_manager_;

  // Owned components, created by the constructor body in this order.
  std::unique_ptr<V3::EvolvingNeuralNetwork> neural_network_;
  std::unique_ptr<PatternMemory> pattern_memory_;
  std::unique_ptr<AnomalyDetector> anomaly_detector_;
  std::unique_ptr<ActivityContextDetector> activity_detector_;
  std::unique_ptr<TimeContextProvider> time_context_;
  std::unique_ptr<AnomalyCorrelator> anomaly_correlator_;
  std::unique_ptr<LSTMNetwork> lstm_network_;
  std::unique_ptr<BehavioralSignatureCollector> signature_collector_;
  std::unique_ptr<ProcessTrustTable> trust_table_;
  std::unique_ptr<BottleneckAnalyzer> bottleneck_analyzer_;
  std::unique_ptr<FailurePredictor> failure_predictor_;
  std::unique_ptr<DegradationScorer> degradation_scorer_;
  std::unique_ptr<ConfidenceCalculator> confidence_calculator_;
  std::unique_ptr<AlertPipeline> alert_pipeline_;
  std::unique_ptr<EnsembleVoter> ensemble_voter_;
  std::unique_ptr<AdaptiveThresholdManager> threshold_manager_;
  std::unique_ptr<FeedbackLearning> feedback_learning_;
  std::unique_ptr<AISaveManager> save_manager_;

  CheDecisionManager decision_manager_;

  // Fixed tuning values.
  std::atomic<bool> decision_pipeline_enabled_{true};  // fixed on in the service
  const bool v3_expansion_enabled_ = true;
  const double growth_threshold_ = 0.22;
  const double prune_threshold_ = 0.01;
  const std::int32_t growth_cooldown_ms_ = 5000;
  const std::int32_t min_neuron_age_cycles_ = 500;
  const std::int32_t growth_warmup_predictions_ = 500;
  const bool advanced_tuning_allowed_ = false;

  StateMetrics current_metrics_;  // guarded by metrics_mutex_

  std::atomic<bool> running_{false};
  std::atomic<std::int32_t> current_phase_{0};
  std::atomic<std::int64_t> total_samples_{0};
  std::atomic<std::int64_t> phase_samples_{0};
  std::atomic<std::int64_t> anomalies_detected_{0};
  std::atomic<std::int64_t> last_lstm_training_sample_{0};
  std::atomic<std::int32_t> patterns_loaded_{0};
  std::atomic<std::int32_t> signatures_loaded_{0};

  // The intake's batch numbering and spacing. They belong to the engine,
  // not to one start of it: a Start after Stop continues the numbering.
  // Only the collector thread, the one caller of ProcessTelemetryBatch,
  // touches them.
  struct BatchIntake {
    std::int32_t accepted_batches = 0;
    std::int32_t batch_number = 0;
    bool have_last_batch_time = false;
    std::int64_t last_batch_ns = 0;
  };
  BatchIntake batch_intake_;

  // The LSTM training schedule of the per-sample checks; only the thread
  // that processes samples (the worker) touches it.
  struct TrainingSchedule {
    bool first_training_attempted = false;
    std::int64_t last_start = 0;
  };
  TrainingSchedule training_schedule_;

  // The statistics smoothing, shared by every caller of GetStatistics and
  // guarded by its own mutex.
  struct StatisticsSmoothing {
    std::mutex mutex;
    std::mt19937 random{std::random_device{}()};
    double processing_time_average = 10.0;
    double previous_loss = -1.0;
    std::int32_t previous_batches = 0;
    double last_observed_loss = 0.0;
    std::int32_t unchanged_losses = 0;
    std::int64_t last_logged_countdown = -1;
  };
  mutable StatisticsSmoothing statistics_smoothing_;

  // Process-wide counters of the pipeline's log limits and network
  // training (never reset; the worker is their only writer).
  static std::atomic<std::int64_t> rejected_records_;
  static std::atomic<std::int64_t> lstm_lines_;
  static std::atomic<std::int64_t> below_threshold_events_;
  static std::atomic<std::int64_t> network_trainings_;
  static std::atomic<double> previous_training_error_;
  // Per-process checks of the process intake in this process (logging
  // limit only).
  static std::atomic<std::int64_t> process_checks_;

  // Guards neural_network_ against the worker's swap in ApplyCriticalFixes:
  // every use of the network off the worker holds it; the worker, the only
  // thread that swaps, uses it without.
  mutable std::mutex network_mutex_;

  // Calls of the alert gate in this process; only the first ten log.
  static std::atomic<std::int64_t> alert_gate_calls_;

  // The test seams of Services.
  std::function<double(const StateMetrics&)> lstm_score_source_;
  std::function<void(const PotentialAnomaly&)> observe_potential_anomaly_;
  std::function<void(const AnomalyReport&)> observe_anomaly_report_;

  std::unique_ptr<std::thread> worker_thread_;
  std::deque<TelemetryData> data_queue_;  // guarded by data_queue_mutex_
  std::mutex data_queue_mutex_;
  std::condition_variable data_queue_cv_;
  // Samples dropped because the queue was full.
  std::atomic<std::int64_t> dropped_samples_{0};

  std::mutex recent_anomalies_mutex_;
  std::deque<AnomalyReport> recent_anomalies_;  // guarded by recent_anomalies_mutex_

  std::int64_t proposal_hold_until_ = 0;  // 100-ns ticks since 1970

  std::mutex alert_history_mutex_;
  std::deque<EngineAlert> alert_history_;                        // guarded by alert_history_mutex_
  std::unordered_map<std::string, std::int64_t> last_alert_times_;  // guarded by alert_history_mutex_

  std::mutex potential_anomalies_mutex_;
  std::deque<PotentialAnomaly> potential_anomalies_;  // guarded by potential_anomalies_mutex_
  std::unordered_map<std::string, kestrune::platform::Clock::SteadyTime>
      detector_last_hits_;  // guarded by potential_anomalies_mutex_

  std::unordered_map<std::string, SustainedCondition> sustained_conditions_;  // guarded by sustained_mutex_
  std::mutex sustained_mutex_;

  std::int32_t true_positives_ = 0;
  std::int32_t false_positives_ = 0;

  // Set by Initialize while request threads may already ask for the
  // pipeline figures (the HTTP server starts before the engine).
  std::atomic<Database::DbOperationsHandler*> db_handler_{nullptr};

  std::unordered_map<std::string, ComponentBaseline> baselines_;             // guarded by baselines_mutex_
  std::unordered_map<std::string, ComponentBaseline> contextual_baselines_;  // guarded by baselines_mutex_
  std::mutex baselines_mutex_;

  std::list<ProcessSample> process_samples_;  // guarded by process_samples_mutex_
  std::mutex process_samples_mutex_;

  std::list<AnomalyRecord> anomaly_records_;  // guarded by anomaly_records_mutex_
  mutable std::mutex anomaly_records_mutex_;

  mutable std::mutex metrics_mutex_;
  std::unordered_map<std::string, SeasonalBucket> seasonal_baselines_;  // guarded by metrics_mutex_
  std::optional<double> last_cpu_load_;  // guarded by metrics_mutex_
  std::optional<double> last_cpu_temp_;  // guarded by metrics_mutex_
  std::optional<double> last_gpu_load_;  // guarded by metrics_mutex_
  std::optional<double> last_gpu_temp_;  // guarded by metrics_mutex_

  std::mutex priors_mutex_;
  std::unordered_map<std::int32_t, std::set<std::string>> known_processes_;  // guarded by priors_mutex_
  std::int64_t priors_expiry_ = 0;  // guarded by priors_mutex_

  std::unique_ptr<std::thread> priors_thread_;
  bool priors_running_ = false;  // guarded by priors_wait_mutex_
  std::mutex priors_wait_mutex_;
  std::condition_variable priors_cv_;

  // The one-shot threads: the first priors fetch (2 s after Start) and the
  // auto-save enabler (60 s after Initialize). Owned and cancellable, so
  // that neither wakes into a stopped or destroyed engine.
  std::unique_ptr<std::thread> first_fetch_thread_;
  std::unique_ptr<std::thread> autosave_enabler_thread_;
  bool first_fetch_cancelled_ = false;      // guarded by oneshot_mutex_
  bool autosave_enabler_cancelled_ = false;  // guarded by oneshot_mutex_
  std::mutex oneshot_mutex_;
  std::condition_variable oneshot_cv_;
};

// The engine's process-name key: lower-cased, without one ".exe" suffix
// when something is left before it.
std::string NormalizeProcessName(std::string name);

}  // namespace Kestrune::CHE

namespace kestrune::service {

// The process's one analysis engine, constructed on the first call from
// whichever thread makes it (a construction that throws is tried again by
// the next call) and destroyed at process exit, when its destructor stops
// it.
//
// Threading: safe from any thread.
Kestrune::CHE::CHEEngine& GetCheEngine();

}  // namespace kestrune::service
