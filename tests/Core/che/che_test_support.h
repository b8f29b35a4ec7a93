#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/cloud_exporter.h"
#include "tests/Core/che/decision_manager_test_peer.h"
#include "tests/Core/che/feedback_learning_test_peer.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/eventually.h"

namespace Kestrune::CHE {

// The one way tests reach the engine's and the save manager's private
// state.
class CHEEngineTestPeer {
 public:
  static std::int64_t TotalSamples(const CHEEngine& e) { return e.total_samples_.load(); }
  static std::int64_t PhaseSamples(const CHEEngine& e) { return e.phase_samples_.load(); }
  static std::int32_t Phase(const CHEEngine& e) { return e.current_phase_.load(); }
  static std::int64_t LastLstmTraining(const CHEEngine& e) {
    return e.last_lstm_training_sample_.load();
  }
  static std::int64_t DroppedSamples(const CHEEngine& e) { return e.dropped_samples_.load(); }
  static std::size_t QueuedSamples(CHEEngine& e) {
    std::lock_guard lock(e.data_queue_mutex_);
    return e.data_queue_.size();
  }
  static std::int64_t ProposalHoldUntil(const CHEEngine& e) { return e.proposal_hold_until_; }
  static AISaveManager* SaveManager(CHEEngine& e) { return e.save_manager_.get(); }
  // Runs one sample through the worker's per-sample steps on the calling
  // thread (the engine need not run).
  static void ProcessSample(CHEEngine& e, CHEEngine::TelemetryData data) {
    e.ProcessQueuedSample(data);
  }

  // Baselines and the pipeline's private steps.
  using Baseline = CHEEngine::ComponentBaseline;
  static void BindDatabase(CHEEngine& e, Database::DbOperationsHandler* handler) {
    e.db_handler_ = handler;
  }
  static std::optional<Baseline> FindBaseline(CHEEngine& e, const std::string& key) {
    return FindIn(e, e.baselines_, key);
  }
  static std::optional<Baseline> FindContextualBaseline(CHEEngine& e, const std::string& key) {
    return FindIn(e, e.contextual_baselines_, key);
  }
  static void SetBaseline(CHEEngine& e, const std::string& key, Baseline b) {
    std::lock_guard lock(e.baselines_mutex_);
    e.baselines_[key] = std::move(b);
  }
  static void SetContextualBaseline(CHEEngine& e, const std::string& key, Baseline b) {
    std::lock_guard lock(e.baselines_mutex_);
    e.contextual_baselines_[key] = std::move(b);
  }
  static void UpdateBaseline(CHEEngine& e, const std::string& component_key,
                             const std::string& metric, double value) {
    e.UpdateBaseline(component_key, metric, value);
  }
  static void AgeBaseline(CHEEngine& e, const std::string& metric_key) {
    e.AgeBaseline(metric_key);
  }
  static void UpdateContextualBaseline(CHEEngine& e, const std::string& metric_key, double value,
                                       const std::string& state) {
    e.UpdateContextualBaseline(metric_key, value, state);
  }
  static void ApplyCriticalFixes(CHEEngine& e) { e.ApplyCriticalFixes(); }
  static void RecordAnomaly(CHEEngine& e, const std::string& key, double value,
                            const Baseline& b, const std::string& state) {
    e.RecordAnomaly(key, value, b, state);
  }
  static std::vector<CHEEngine::AnomalyRecord> AnomalyRecords(CHEEngine& e) {
    std::lock_guard lock(e.anomaly_records_mutex_);
    return {e.anomaly_records_.begin(), e.anomaly_records_.end()};
  }
  static std::int64_t AnomaliesDetected(const CHEEngine& e) { return e.anomalies_detected_.load(); }
  static double ContextualDeviation(const Baseline& b, double value) {
    return CHEEngine::ContextualDeviation(b, value);
  }
  static bool DecideAnomaly(CHEEngine& e, const CHEEngine::TelemetryData& data,
                            const Baseline& b, double deviation, double lstm_score,
                            double nn_score, std::int32_t phase) {
    return e.DecideAnomaly(data, "CPU_CPU0", "CPU_CPU0_" + data.metric_name, "IDLE", b,
                           deviation, lstm_score, nn_score, phase);
  }
  static void PushAlerts(CHEEngine& e, std::size_t count) {
    std::lock_guard lock(e.alert_history_mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      CHEEngine::EngineAlert alert;
      alert.id = std::to_string(i);
      e.alert_history_.push_back(alert);
    }
  }
  static std::vector<std::string> AlertIds(CHEEngine& e) {
    std::lock_guard lock(e.alert_history_mutex_);
    std::vector<std::string> ids;
    for (const auto& alert : e.alert_history_) ids.push_back(alert.id);
    return ids;
  }
  static void QueueRecords(CHEEngine& e, std::size_t count) {
    std::lock_guard lock(e.data_queue_mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      CHEEngine::TelemetryData data;
      data.batch_number = static_cast<std::int32_t>(i);
      e.data_queue_.push_back(data);
    }
  }
  static std::vector<std::int32_t> QueuedBatchNumbers(CHEEngine& e) {
    std::lock_guard lock(e.data_queue_mutex_);
    std::vector<std::int32_t> numbers;
    for (const auto& data : e.data_queue_) numbers.push_back(data.batch_number);
    return numbers;
  }
  static const void* Network(CHEEngine& e) { return e.neural_network_.get(); }
  static std::mutex& NetworkMutex(CHEEngine& e) { return e.network_mutex_; }
  static V3::EvolvingNeuralNetwork* NetworkForSave(CHEEngine& e) { return e.neural_network_.get(); }
  static LSTMNetwork* Lstm(CHEEngine& e) { return e.lstm_network_.get(); }
  static void SetLstm(CHEEngine& e, std::unique_ptr<LSTMNetwork> lstm) {
    e.lstm_network_ = std::move(lstm);
  }
  static PatternMemory* Patterns(CHEEngine& e) { return e.pattern_memory_.get(); }

  // Seasonal state, process samples and priors.
  static void SetBucket(CHEEngine& e, const std::string& key, CHEEngine::SeasonalBucket bucket) {
    std::lock_guard lock(e.metrics_mutex_);
    e.seasonal_baselines_[key] = bucket;
  }
  static void AddProcessSample(CHEEngine& e, CHEEngine::ProcessSample sample) {
    std::lock_guard lock(e.process_samples_mutex_);
    e.process_samples_.push_back(std::move(sample));
  }
  static void SetKnownProcesses(CHEEngine& e, std::int32_t state, std::set<std::string> names) {
    std::lock_guard lock(e.priors_mutex_);
    e.known_processes_[state] = std::move(names);
  }
  // The seasonal step of one component at `hour`, at the fake now.
  static void UpdateSeasonal(CHEEngine& e, const std::string& component, double load,
                             double temperature, int hour) {
    e.UpdateSeasonalBaseline(component, component + "0",
                             component + " runs hotter at same load", load, temperature, hour,
                             kestrune::platform::ToWallTicks(e.clock_.WallNow()));
  }
  static CheDecisionManager& DecisionManager(CHEEngine& e) { return e.decision_manager_; }
  static ActivityContextDetector& Detector(CHEEngine& e) { return *e.activity_detector_; }

  // The activity detector's state.
  static std::vector<double> CpuHistory(const ActivityContextDetector& d) {
    std::lock_guard lock(d.state_mutex_);
    return {d.cpu_history_.begin(), d.cpu_history_.end()};
  }
  static std::vector<double> MemoryHistory(const ActivityContextDetector& d) {
    std::lock_guard lock(d.state_mutex_);
    return {d.memory_history_.begin(), d.memory_history_.end()};
  }
  static void SetState(ActivityContextDetector& d, std::int32_t state) {
    std::lock_guard lock(d.state_mutex_);
    d.current_state_ = state;
  }
  static DeviationResult Classify(CHEEngine& e, const std::string& key, double value) {
    return e.anomaly_detector_->ClassifyDeviation(key, value);
  }
  static std::int64_t BelowThresholdEvents() { return CHEEngine::below_threshold_events_.load(); }
  static std::int64_t RejectedRecords() { return CHEEngine::rejected_records_.load(); }
  static std::int64_t LstmLines() { return CHEEngine::lstm_lines_.load(); }
  static std::int64_t NetworkTrainings() { return CHEEngine::network_trainings_.load(); }
  // The statistics of the anomaly detector.
  static void SetStatistics(CHEEngine& e, const std::string& key, DetectorStatistics stats) {
    std::lock_guard lock(e.anomaly_detector_->mutex_);
    e.anomaly_detector_->statistics_[key] = std::move(stats);
  }

  // What the process-wide cloud exporter was given.
  static std::int64_t CloudSampleCalls() {
    std::lock_guard lock(GetCloudExporter().samples_mutex_);
    return GetCloudExporter().sample_calls_;
  }
  static RecordedCloudSample LastCloudSample() {
    std::lock_guard lock(GetCloudExporter().samples_mutex_);
    return GetCloudExporter().last_sample_;
  }
  // Reads and clears the opportunistic request, as the exporter's flush does.
  static bool TakeOpportunisticRequest() {
    return GetCloudExporter().opportunistic_requested_.exchange(false);
  }

  // Validation, alerts and proposals.
  static void SetTotalSamples(CHEEngine& e, std::int64_t total) { e.total_samples_ = total; }
  static void SetCurrentState(CHEEngine& e, std::int32_t state) {
    SetState(*e.activity_detector_, state);
  }
  static void SetDecisionPipelineEnabled(CHEEngine& e, bool enabled) {
    e.decision_pipeline_enabled_ = enabled;
  }
  static void SetCpuUsage(CHEEngine& e, double usage) {
    std::lock_guard lock(e.metrics_mutex_);
    e.current_metrics_.cpu_usage = usage;
  }
  // Binds the alert pipeline and the decision manager to `db` without the
  // rest of Initialize.
  static void BindAlertDatabase(CHEEngine& e, Database::DbOperationsHandler* db) {
    e.alert_pipeline_->SetDatabaseHandler(db);
    e.decision_manager_.Initialize(db);
  }
  static void RemoveAlertPipeline(CHEEngine& e) { e.alert_pipeline_.reset(); }
  static void ResetAlertGateCalls() { CHEEngine::alert_gate_calls_ = 0; }
  static std::deque<CHEEngine::PotentialAnomaly> PotentialAnomalies(CHEEngine& e) {
    std::lock_guard lock(e.potential_anomalies_mutex_);
    return e.potential_anomalies_;
  }
  static std::unordered_map<std::string, CHEEngine::SustainedCondition> SustainedConditions(
      CHEEngine& e) {
    std::lock_guard lock(e.sustained_mutex_);
    return e.sustained_conditions_;
  }
  static std::deque<CHEEngine::EngineAlert> AlertHistory(CHEEngine& e) {
    std::lock_guard lock(e.alert_history_mutex_);
    return e.alert_history_;
  }
  static std::unordered_map<std::string, std::int64_t> LastAlertTimes(CHEEngine& e) {
    std::lock_guard lock(e.alert_history_mutex_);
    return e.last_alert_times_;
  }
  static std::deque<CHEEngine::AnomalyReport> RecentAnomalies(CHEEngine& e) {
    std::lock_guard lock(e.recent_anomalies_mutex_);
    return e.recent_anomalies_;
  }
  // Every verdict the learner keeps, consumed ones first.
  static std::vector<FeedbackRecord> FeedbackRecords(CHEEngine& e) {
    return FeedbackLearningTestPeer::AllRecords(*e.feedback_learning_);
  }
  static void RemoveFeedbackLearning(CHEEngine& e) { e.feedback_learning_.reset(); }
  static FeedbackLearning& Feedback(CHEEngine& e) { return *e.feedback_learning_; }
  // The private steps.
  static AnomalyCandidate BuildCandidate(CHEEngine& e, const CHEEngine::PotentialAnomaly& a) {
    return e.BuildPipelineCandidate(a);
  }
  static std::int32_t TrackSustained(CHEEngine& e, const std::string& condition,
                                     const std::string& id, double score) {
    return e.TrackSustainedCondition(condition, id, score);
  }
  static bool ShouldGenerateAlert(CHEEngine& e, const CHEEngine::AnomalyReport& r) {
    return e.ShouldGenerateAlert(r);
  }
  static void BuildAnomalyEvent(CHEEngine& e, const CHEEngine::AnomalyReport& r) {
    e.BuildAnomalyEvent(r);
  }
  static void RunChecks(CHEEngine& e, const CHEEngine::TelemetryData& data,
                        const std::string& component_key, const std::string& metric_key,
                        const std::string& state_label, double lstm_score) {
    e.RunPotentialAnomalyChecks(data, component_key, metric_key, state_label, lstm_score);
  }

  static std::string LastError(AISaveManager& m) { return m.last_error_; }

  // The whole-machine analyses and the engine's state they read.
  static void SetMetrics(CHEEngine& e, const StateMetrics& metrics) {
    std::lock_guard lock(e.metrics_mutex_);
    e.current_metrics_ = metrics;
  }
  static void SetPhase(CHEEngine& e, std::int32_t phase) { e.current_phase_ = phase; }
  static void SetRunning(CHEEngine& e, bool running) { e.running_ = running; }
  static void RunBottleneckAnalysis(CHEEngine& e, const StateMetrics& m) {
    e.RunBottleneckAnalysis(m);
  }
  static void RunFailurePrediction(CHEEngine& e, const StateMetrics& m) {
    e.RunFailurePrediction(m);
  }
  static void RunDegradationAnalysis(CHEEngine& e, const StateMetrics& m) {
    e.RunDegradationAnalysis(m);
  }
  // The LSTM detector reports accuracy 0.85 once it has processed a sample.
  static void SetLstmProcessedSamples(CHEEngine& e, std::int32_t samples) {
    e.lstm_network_->processed_samples_.store(samples);
  }
  // A recurring-verdict pattern, which the learner recommends from at 3
  // occurrences: `component`: `action` with `confidence`, ranked by
  // `occurrences`.
  static void AddFeedbackPattern(CHEEngine& e, const std::string& component,
                                 const std::string& action, double confidence,
                                 std::int32_t occurrences) {
    FeedbackPattern pattern;
    pattern.pattern_id = "PAT" + component;
    pattern.description = "Recurring issue with " + component;
    pattern.occurrences = occurrences;
    pattern.affected_components = {component};
    pattern.suggested_action = action;
    pattern.confidence = confidence;
    FeedbackLearningTestPeer::InsertPattern(*e.feedback_learning_, component, std::move(pattern));
  }
  static void RemoveBottleneckAnalyzer(CHEEngine& e) { e.bottleneck_analyzer_.reset(); }
  static void RemoveFailurePredictor(CHEEngine& e) { e.failure_predictor_.reset(); }
  static void RemoveDegradationScorer(CHEEngine& e) { e.degradation_scorer_.reset(); }
  static void RemoveNeuralNetwork(CHEEngine& e) {
    std::lock_guard lock(e.network_mutex_);
    e.neural_network_.reset();
  }
  static void RemoveActivityDetector(CHEEngine& e) { e.activity_detector_.reset(); }
  static std::vector<CHEEngine::ProcessSample> ProcessSamples(CHEEngine& e) {
    std::lock_guard lock(e.process_samples_mutex_);
    return {e.process_samples_.begin(), e.process_samples_.end()};
  }
  static std::unordered_map<std::int32_t, std::set<std::string>> KnownProcesses(CHEEngine& e) {
    std::lock_guard lock(e.priors_mutex_);
    return e.known_processes_;
  }
  static std::int64_t PriorsExpiry(CHEEngine& e) {
    std::lock_guard lock(e.priors_mutex_);
    return e.priors_expiry_;
  }
  static std::int64_t ProcessChecks() { return CHEEngine::process_checks_.load(); }
  // The process-wide count back at zero, so that a test sees the first
  // hundred checks logged whatever ran before it in this process.
  static void ResetProcessChecks() { CHEEngine::process_checks_ = 0; }
  static AdaptiveThresholdManager& Thresholds(CHEEngine& e) { return *e.threshold_manager_; }
  static void RecordBehavior(CHEEngine& e, const std::string& name, const std::string& path,
                             double cpu, double memory, double io, double network) {
    e.signature_collector_->RecordProcessBehavior(name, path, cpu, memory, io, network);
  }
  // The process-wide cloud-exchange counters back at zero.
  static void ResetCloudCounters();
  static std::vector<BehavioralSignature> Signatures(CHEEngine& e) {
    return e.signature_collector_->GetAllSignatures();
  }
  // Learning data in the database.
  static void SaveLearningProgress(CHEEngine& e) { e.SaveLearningProgressToDatabase(); }
  static void SaveBaseline(CHEEngine& e, const std::string& key, const Baseline& b,
                           const std::string& context) {
    e.SaveBaselineToDatabase(key, b, context);
  }
  // One save operation of the manager by name, on the calling thread (no
  // batch may run meanwhile).
  static bool RunOperation(AISaveManager& m, std::string_view operation) {
    return m.RunOperation(operation);
  }
  static void RemovePatternMemory(CHEEngine& e) { e.pattern_memory_.reset(); }
  static void RemoveSignatureCollector(CHEEngine& e) { e.signature_collector_.reset(); }
  static void RemoveThresholdManager(CHEEngine& e) { e.threshold_manager_.reset(); }
  static void SetLastError(AISaveManager& m, const std::string& text) { m.last_error_ = text; }
  static std::int32_t PatternsLoaded(const CHEEngine& e) { return e.patterns_loaded_.load(); }
  static std::int32_t SignaturesLoaded(const CHEEngine& e) { return e.signatures_loaded_.load(); }

 private:
  template <typename Table>
  static std::optional<Baseline> FindIn(CHEEngine& e, const Table& table, const std::string& key) {
    std::lock_guard lock(e.baselines_mutex_);
    const auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }

 public:
  static std::int32_t SavesSinceCheckpoint(AISaveManager& m) { return m.saves_since_checkpoint_; }
  // The save thread's take and the batch operation's run, on the calling
  // thread (for a manager whose save thread is not running).
  static std::vector<SaveRequest> TakeBatch(AISaveManager& m, std::size_t count) {
    return m.TakeBatch(count);
  }
  static void RunBatch(AISaveManager& m, std::vector<SaveRequest> batch) { m.RunBatch(batch); }
  static void SetSavesSinceCheckpoint(AISaveManager& m, std::int32_t count) {
    m.saves_since_checkpoint_ = count;
  }
};

namespace testing {

using kestrune::testing::Eventually;

// Waits in real time until `count` () equals `goal`; whether it did. The
// limit is on a stall, not on the whole wait: the count must change at
// least once every `stall`. Work that the processor bounds (a thousand
// samples through the real networks under the sanitizers) takes as long as
// a busy machine makes it, while a hang, or a lost or extra item, still
// fails.
template <typename Count>
bool ReachesWithoutStalling(Count count, std::int64_t goal,
                            std::chrono::milliseconds stall = std::chrono::seconds(60)) {
  std::int64_t last = count();
  auto until = std::chrono::steady_clock::now() + stall;
  while (last != goal) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::int64_t now = count();
    if (now != last) {
      last = now;
      until = std::chrono::steady_clock::now() + stall;
    } else if (std::chrono::steady_clock::now() > until) {
      return false;
    }
  }
  return true;
}

// 2026-12-12 07:30:00 UTC, the wall time of the analyses' tests.
inline constexpr std::int64_t kAnalysisWallSeconds = 1797060600;

// Every proposal that reaches an engine's decision manager (the newest
// 1000, with a total count), seen through the manager's observer. It must
// not outlive the engine; it detaches itself when destroyed.
class ProposalJournal {
 public:
  explicit ProposalJournal(CHEEngine& engine);
  ~ProposalJournal();
  ProposalJournal(const ProposalJournal&) = delete;
  ProposalJournal& operator=(const ProposalJournal&) = delete;

  std::vector<ProposedEvent> Events() const;
  std::int64_t Count() const;
  // The next proposal throws std::runtime_error(message) in the manager
  // instead of being tracked.
  void ThrowOnNext(const std::string& message);

 private:
  void Receive(const ProposedEvent& event);

  CHEEngine& engine_;
  mutable std::mutex mutex_;
  std::deque<ProposedEvent> events_;      // guarded by mutex_
  std::int64_t count_ = 0;                // guarded by mutex_
  std::optional<std::string> throw_next_;  // guarded by mutex_
};

// A fresh engine on a fake clock at kAnalysisWallSeconds, neither
// initialised nor started: activity detector in its first state (8), LSTM
// accuracy 0, no feedback, no samples.
struct FreshEngine {
  explicit FreshEngine(CHEEngine::Services services = {});
  // Moves the clock past the 90-s proposal hold.
  void PassHold();
  std::vector<ProposedEvent> Proposals();

  kestrune::testing::FakeClock clock;
  std::unique_ptr<CHEEngine> engine;
  std::unique_ptr<ProposalJournal> journal;
};
// Runs a fixture statement on the stack's own connection; a failure fails
// the test.
void ExecOn(Database::testing::DatabaseStack& stack, const std::string& sql);
// What the code under test wrote, read once the write queue is empty.
Database::testing::Rows QueryDrained(Database::testing::DatabaseStack& stack,
                                     const std::string& sql);

// Whether `text` is exactly `digits` lower-case hexadecimal digits.
bool IsLowerHex(const std::string& text, std::size_t digits);

// A batch of one CPU metric: every record closes its batch.
CHEEngine::TelemetryBatch OneMetricBatch(double value = 50.0);
// A batch of `count` metrics of the given component types, in turn.
CHEEngine::TelemetryBatch Batch(const std::vector<std::string>& types);
// A closing one-metric sample for CHEEngineTestPeer::ProcessSample.
CHEEngine::TelemetryData ClosingSample();
// Runs `count` closing samples through the engine on the calling thread.
void FeedSamples(CHEEngine& engine, std::int64_t count);

// Runs synthetic telemetry through the engine's per-record path on the
// calling thread, each batch built as the intake builds it (batch number,
// closing record), with the fake clock moved by `step` before each batch
// (0 holds time).
class StreamDriver {
 public:
  using Metric = CHEEngine::TelemetryBatch::Metric;

  StreamDriver(CHEEngine& engine, kestrune::testing::FakeClock& clock,
               std::chrono::seconds step = std::chrono::seconds(5))
      : engine_(engine), clock_(clock), step_(step) {}

  void Batch(const std::vector<Metric>& metrics);
  // `count` one-metric batches of the same record.
  void Repeat(const Metric& metric, std::int64_t count);
  // Batches of the given metrics in turn until the engine has counted
  // `total` samples (one metric per batch).
  void RotateTo(const std::vector<Metric>& metrics, std::int64_t total);

 private:
  CHEEngine& engine_;
  kestrune::testing::FakeClock& clock_;
  std::chrono::seconds step_;
  std::int32_t batch_number_ = 0;
};

// Attaches to the process-wide logger with the che_engine category at
// TRACE, and detaches again when destroyed.
class CheLogCapture {
 public:
  CheLogCapture();
  ~CheLogCapture();
  // The texts of the che_engine lines, oldest first.
  std::vector<std::string> Lines() const;
  std::size_t Count(const std::string& text) const;  // lines equal to `text`
  bool Contains(const std::string& part) const;       // some line holds `part`
  // The level of the first line equal to `text`, if there is one.
  std::optional<LogLevel> LevelOf(const std::string& text) const;
  void Clear() { sink_.Clear(); }

 private:
  kestrune::testing::CaptureLogSink sink_;
};

// A write queue the test drives: operations wait until RunAll, or run at
// once on a thread of the port's own when auto-run is on. Records the
// requester of each operation.
class FakeSavePort final : public SaveQueuePort {
 public:
  ~FakeSavePort() override;
  void Queue(std::function<void()> operation, const std::string& requester) override;
  bool IsRunning() const override;
  bool WaitForEmpty(std::int32_t timeout_ms) override;
  bool IsWorkerThread() const override;

  void SetRunning(bool running);
  // Runs every queued operation on the port's own thread and waits for it.
  void RunAll();
  // From now on, operations run on the port's thread as they arrive.
  void SetAutoRun(bool enabled);
  std::vector<std::string> Requesters() const;
  std::size_t Queued() const;
  std::vector<std::int32_t> DrainWaits() const;
  std::thread::id WorkerId() const;

 private:
  void Worker();
  void EnsureWorker();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> operations_;  // guarded by mutex_
  std::vector<std::string> requesters_;           // guarded by mutex_
  std::vector<std::int32_t> drain_waits_;         // guarded by mutex_
  bool running_ = true;                            // guarded by mutex_
  bool auto_run_ = false;                          // guarded by mutex_
  std::size_t run_requests_ = 0;                   // guarded by mutex_
  bool busy_ = false;                              // guarded by mutex_
  bool quit_ = false;                              // guarded by mutex_
  std::thread worker_;
  std::thread::id worker_id_;
};

// A scripted operation runner: answers per operation name (default true)
// and records every call with its thread and real-time interval.
class ScriptedRunner {
 public:
  struct Call {
    std::string operation;
    std::thread::id thread;
    std::int64_t begin_ns = 0;
    std::int64_t end_ns = 0;
  };

  AISaveManager::OperationRunner Runner();
  void SetResult(const std::string& operation, bool ok);
  // Every call of `operation` sleeps this long (real time) before it answers.
  void SetDelay(std::chrono::milliseconds delay);
  std::vector<Call> Calls() const;
  std::vector<std::string> Operations() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> results_;  // guarded by mutex_
  std::vector<Call> calls_;                            // guarded by mutex_
  std::chrono::milliseconds delay_{0};                 // guarded by mutex_
};

}  // namespace testing
}  // namespace Kestrune::CHE
