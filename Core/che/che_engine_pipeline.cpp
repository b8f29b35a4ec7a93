/*
 * Runs each telemetry record through validation, sample counting, baseline updates, state and
 * model scoring, the anomaly decision and learning, in ProcessDataBatch's fixed order. The total
 * sample count is read once per record after a possible sample close, and that value gates every
 * periodic step. current_metrics_ accumulates the record values under metrics_mutex_; the
 * ten-sample block snapshots it for the seasonal thermal baselines that CloseSample updates. The
 * reject, log-limit and training counters are static, so all engines in a process share them.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <numeric>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/sample_helpers.h"
#include "Core/database/db_operations_handler.h"

// The per-sample pipeline: one record, one metric of one component, in a
// fixed order of stages. A sample of the counters is one whole batch,
// counted at its closing record; every "every N samples" action compares
// the counter when a record is processed, so it runs for every record
// processed while the counter holds a matching value.

namespace Kestrune::CHE {

namespace {

using kestrune::platform::ToWallTicks;

// Reject lines: the first few, then every this many.
constexpr std::int64_t kRejectLinesFirst = 5;
// Rejections 1 to 5 are printed, then only the 100th, 200th and so on.
constexpr std::int64_t kRejectLinesEvery = 100;
// Log limits of the decision step (per process).
constexpr std::int64_t kLstmLinesMax = 10;
// Once the shared counters pass these limits the corresponding lines stop for the rest of the
// process; the counters keep counting.
constexpr std::int64_t kBelowThresholdLinesMax = 20;
// Seasonal buckets: load bands of 20 %, 0..5; written every 25 updates;
// a component this much hotter than its bucket's mean proposes once the
// bucket has 30 samples; above the second margin the proposal is severe.
constexpr double kLoadBandWidth = 20.0;
// Bands are numbered 0 to 5, so band 5 collects every load of 100% and above.
constexpr double kHighestBand = 5.0;
constexpr std::int32_t kSeasonalWriteEvery = 25;
constexpr std::int32_t kSeasonalMinimumSamples = 30;
constexpr double kHotterMargin = 8.0;
constexpr double kSevereMargin = 15.0;
// Proposal lifetime in seconds.
constexpr std::int64_t kSeasonalProposalTtl = 3600;
// Model signals: the limit each must pass on its own scale, and the
// factor that puts a score on the correlator's deviation scale (the limit
// maps to 3.0, the correlator's qualifying line).
constexpr double kLstmSignalLimit = 50.0;
// The LSTM limit is on a 0–100 scale and the network limit on 0–1. Both become 0.5 on the common
// scale before the factor below is applied.
constexpr double kNetworkSignalLimit = 0.5;
constexpr double kModelSignalExpected = 0.5;
// A signal's deviation is 6 times its 0–1 value. For example, an LSTM score of 50 gives 0.5 and a
// deviation of 3.0, and 80 gives 4.8.
constexpr double kModelSignalScale = 6.0;
// The decision asks the classifier only above this correlation confidence
// and counts only classifications scoring above this.
constexpr double kCorrelationConfidence = 0.5;
constexpr double kClassificationScore = 0.5;
constexpr double kNetworkLearningRate = 0.01;

// Inclusive at both ends, so 995 and 1005 are inside the trace window.
bool InWindow(std::int64_t samples, std::int64_t low, std::int64_t high) {
  return samples >= low && samples <= high;
}

// The debug trace of the samples around the 1000th; its texts are built
// only inside that window.
bool InTraceWindow(std::int64_t total) { return InWindow(total, 995, 1005); }

// Outside the window nothing is formatted, so the calls cost only the range check.
void TraceSample(std::int64_t total, std::string_view text) {
  if (InTraceWindow(total)) {
    LogChe(LogLevel::DEBUG, fmt::format("[CHE DEBUG] Sample {}{}", total, text));
  }
}

// Floating values print with {:g}, which drops trailing zeros, while integers and sizes print as
// they are.
template <typename Value>
void TraceSampleValue(std::int64_t total, std::string_view text, Value value) {
  if (!InTraceWindow(total)) return;
  if constexpr (std::is_floating_point_v<Value>) {
    LogChe(LogLevel::DEBUG, fmt::format("[CHE DEBUG] Sample {}{}{:g}", total, text, value));
  } else {
    LogChe(LogLevel::DEBUG, fmt::format("[CHE DEBUG] Sample {}{}{}", total, text, value));
  }
}

}  // namespace

// These counters belong to the class, not to an engine, so several engines add to the same reject
// count, log limits and training numbers.
std::atomic<std::int64_t> CHEEngine::rejected_records_{0};
std::atomic<std::int64_t> CHEEngine::lstm_lines_{0};
std::atomic<std::int64_t> CHEEngine::below_threshold_events_{0};
std::atomic<std::int64_t> CHEEngine::network_trainings_{0};
// The starting value of -1 makes the first training step skip the unchanged-error check, since
// that check needs a positive previous error.
std::atomic<double> CHEEngine::previous_training_error_{-1.0};

// The local calendar time of the engine's clock, used as time features for the network.
std::tm CHEEngine::LocalNow() const {
  return kestrune::platform::ToLocalTime(std::chrono::system_clock::to_time_t(clock_.WallNow()));
}

// Handles one record on the worker. A rejected record does nothing beyond the report: it neither
// closes a sample nor touches any baseline.
void CHEEngine::ProcessDataBatch(const TelemetryData& data) {
  // 1. Validation.
  if (!ValidateTelemetryData(data)) {
    ReportRejectedRecord(data);
    return;
  }
  // 2. Sample close.
  if (data.last_in_batch) CloseSample();

  // Read after the close, so the closing record of the 60th sample sees 60 and, together with
  // every later record while the total stays at 60, runs the 20-sample analyses.
  const std::int64_t total = total_samples_.load();
  const std::int32_t phase = current_phase_.load();
  // 3.
  if (InWindow(total, 990, 1010)) {
    LogChe(LogLevel::DEBUG, fmt::format("[CHE DEBUG] Processing sample {} (phase {}, "
                                        "phase_samples {})",
                                        total, phase, phase_samples_.load()));
  }

  // 4. Keys and baseline.
  const std::string component_key =
      SanitizeKeyPart(data.component_type) + "_" + SanitizeKeyPart(data.component_id);
  const std::string metric_key = component_key + "_" + SanitizeKeyPart(data.metric_name);
  // The baseline update is keyed by component and metric name, while the decay below uses the
  // sanitised metric key, so the two steps address their baselines by different keys.
  UpdateBaseline(component_key, data.metric_name, data.value);
  // 5. Periodic analyses.
  if (total % 20 == 0 && total > 50) RunPeriodicAnalyses();
  // 6. Baseline decay.
  AgeBaseline(metric_key);
  // 7. State metrics.
  if (pattern_memory_) {
    MapIntoStateMetrics(data);
    // Requires pattern memory; with the total at a multiple of 10 the block runs once per record
    // until the next sample closes.
    if (total % 10 == 0) RunTenSampleBlock(total);
  }

  // 8.-11. Record state, model scores and behaviour signatures.
  const std::string state_label = GetStateName(ScoreRecordState(data, total));
  TraceSample(total, ": Context analysis completed");
  const double lstm_score = ScoreSamplePattern(data, total);
  const double nn_score = ScoreRecordFeatures(data, total);
  // Counted only when signatures are present; the refresh runs for each record while the total is
  // a multiple of 50.
  if (signature_collector_ && total % 50 == 0) RefreshSignatureCount(total);

  // 12. Contextual deviation.
  TraceSample(total, ": Starting multi-layer anomaly detection");
  TraceSample(total, ": About to GetContextualBaseline");
  // A copy of the figures is taken, so the deviation and the decision use one consistent baseline
  // even if it changes meanwhile.
  const ComponentBaseline baseline =
      GetContextualBaselineFigures(component_key, data.metric_name, state_label);
  TraceSampleValue(total, ": GetContextualBaseline returned baseline mean: ", baseline.mean);
  TraceSample(total, ": About to CalculateDeviation");
  const double deviation = ContextualDeviation(baseline, data.value);
  TraceSampleValue(total, ": CalculateDeviation returned: ", deviation);

  // 13-14. Multi-layer detection and the anomaly decision.
  bool anomaly_found = false;
  // Without a detector no decision is made and the record is treated as normal, so every learning
  // step below can run.
  if (anomaly_detector_) {
    anomaly_found = DecideAnomaly(data, component_key, metric_key, state_label, baseline,
                                  deviation, lstm_score, nn_score, phase);
  }

  // 15.-17. Learning from the record.
  LearnFromRecord(data, metric_key, state_label, total, anomaly_found);
  // 18. Progress line.
  if (total % 200 == 0) LogProgress(total, phase);
}

// Counts each rejected record in the shared counter and prints only a sampled subset.
void CHEEngine::ReportRejectedRecord(const TelemetryData& data) {
  const std::int64_t rejected = ++rejected_records_;
  if (rejected <= kRejectLinesFirst || rejected % kRejectLinesEvery == 0) {
    std::cerr << fmt::format("[CHE] Invalid metric rejected: {}/{} value={:g}",
                             data.component_type, data.metric_name, data.value)
              << std::endl;
  }
}

// Runs on a batch's closing record. It advances the total and phase counters, asks for a model
// save every 100 samples if the save manager is ready, and saves progress every 1000. It then runs
// per-sample checks and feeds the latest load and temperature snapshot into the seasonal
// baselines.
void CHEEngine::CloseSample() {
  const std::int64_t closed = ++total_samples_;
  ++phase_samples_;
  if (closed % 100 == 0 && save_manager_ && save_manager_->IsInitialized()) {
    save_manager_->RequestSave(SaveType::AI_MODELS, false);
  }
  if (closed > 0 && closed % 1000 == 0) SaveLearningProgressToDatabase();
  ProcessPerSampleChecks();

  const auto wall = clock_.WallNow();
  const std::int64_t now = ToWallTicks(wall);
  // The hour comes from local time, so a seasonal bucket groups readings by local hour of day.
  const int hour =
      kestrune::platform::ToLocalTime(std::chrono::system_clock::to_time_t(wall)).tm_hour;
  // Only the worker writes the seasonal inputs, so it reads them unlocked.
  if (last_cpu_load_ && last_cpu_temp_) {
    UpdateSeasonalBaseline("CPU", "CPU0", "CPU runs hotter at same load", *last_cpu_load_,
                           *last_cpu_temp_, hour, now);
  }
  if (last_gpu_load_ && last_gpu_temp_) {
    UpdateSeasonalBaseline("GPU", "GPU0", "GPU runs hotter at same load", *last_gpu_load_,
                           *last_gpu_temp_, hour, now);
  }
}

void CHEEngine::RunPeriodicAnalyses() {
  LogChe(LogLevel::DEBUG, "\n[CHE INTELLIGENT ANALYSIS] Running system analysis...");
  LogChe(LogLevel::DEBUG, "[CHE] Running bottleneck detection...");
  RunBottleneckAnalysis(current_metrics_);
  LogChe(LogLevel::DEBUG, "[CHE] Running failure prediction...");
  RunFailurePrediction(current_metrics_);
  LogChe(LogLevel::DEBUG, "[CHE] Running system degradation analysis...");
  RunDegradationAnalysis(current_metrics_);
  LogChe(LogLevel::DEBUG, "[CHE INTELLIGENT ANALYSIS] Analysis complete\n");
}

// The record alone is scored against the detector's histories; only the
// ten-sample block records snapshots.
std::int32_t CHEEngine::ScoreRecordState(const TelemetryData& data, std::int64_t total) {
  TraceSample(total, ": Starting CONTEXT ANALYSIS");
  if (!activity_detector_) return IDLE;
  StateMetrics probe;
  probe.timestamp = ToWallTicks(clock_.WallNow());
  if (data.component_type == "CPU" && data.metric_name == "utilization_percent") {
    probe.cpu_usage = data.value;
  } else if (data.component_type == "GPU" && data.metric_name == "utilization_percent") {
    probe.gpu_usage = data.value;
  } else if (data.component_type == "Memory" && data.metric_name == "utilization_percent") {
    probe.memory_usage = data.value;
    probe.memory_utilization = data.value;
  }
  double confidence = 0.0;
  TraceSample(total, ": About to call second DetectState");
  const std::int32_t state = activity_detector_->ScoreState(probe, confidence);
  TraceSample(total, ": Second DetectState completed");
  return state;
}

// The LSTM score, once per sample: on the closing record, else 0.
double CHEEngine::ScoreSamplePattern(const TelemetryData& data, std::int64_t total) {
  TraceSample(total, ": Starting LSTM analysis");
  double lstm_score = 0.0;
  // Non-closing records score 0. An injected score source, when set, is used instead of the
  // network's own scoring.
  if (lstm_network_ && data.last_in_batch) {
    TraceSample(total, ": About to call lstm GetAnomalyScore");
    lstm_score = lstm_score_source_ ? lstm_score_source_(current_metrics_)
                                    : lstm_network_->GetAnomalyScore(current_metrics_);
    TraceSampleValue(total, ": LSTM GetAnomalyScore returned: ", lstm_score);
  }
  TraceSample(total, ": LSTM analysis completed");
  return lstm_score;
}

// The network's score of the record's features; 0 without a network.
double CHEEngine::ScoreRecordFeatures(const TelemetryData& data, std::int64_t total) {
  if (!neural_network_) return 0.0;
  TraceSample(total, ": Extracting features for neural network");
  const std::vector<double> features = ExtractFeatureVector(data, LocalNow());
  TraceSampleValue(total, ": Features extracted, size: ", features.size());
  TraceSample(total, ": About to call neural_network_->Predict");
  const std::vector<double> output = neural_network_->Predict(features);
  TraceSampleValue(total, ": Predict returned, output size: ", output.size());
  // Only the first output counts; an empty output scores 0.
  return output.empty() ? 0.0 : output.front();
}

// Replaces the loaded-signature count with the collector's current total and logs it only when the
// total is also a multiple of 100.
void CHEEngine::RefreshSignatureCount(std::int64_t total) {
  signatures_loaded_.store(
      static_cast<std::int32_t>(signature_collector_->GetAllSignatures().size()));
  const std::int32_t count = signatures_loaded_.load();
  if (count > 0 && total % 100 == 0) {
    LogChe(LogLevel::DEBUG,
           fmt::format("[CHE] Real process signatures: {} (from actual processes like "
                       "chrome.exe, not fake system_CPU)",
                       count));
  }
}

// Stages 15 to 17: the LSTM's training sample, the network's training step
// and the contextual baseline, each only on a record not found anomalous
// (the training step also on every 300th sample).
void CHEEngine::LearnFromRecord(const TelemetryData& data, const std::string& metric_key,
                                const std::string& state_label, std::int64_t total,
                                bool anomaly_found) {
  TraceSample(total, ": Starting continuous learning section");
  // A training sample is added for each non-anomalous record processed while the total is a
  // multiple of 50.
  if (!anomaly_found && lstm_network_ && total % 50 == 0) {
    lstm_network_->AddSample(current_metrics_);
  }

  TraceSample(total, ": Checking neural network training condition");
  if (InTraceWindow(total)) {
    TraceSample(total, fmt::format(": anomaly_found={}, neural_network_={}, samples % 100={}",
                                   anomaly_found ? 1 : 0, neural_network_ ? "valid" : "null",
                                   total % 100));
  }
  // At a multiple of 100 the network trains unless the record was found anomalous, but multiples
  // of 300 train regardless. For example, an anomalous record at 300 trains and one at 200 does
  // not.
  if (neural_network_ && total % 100 == 0 && (!anomaly_found || total % 300 == 0)) {
    RunNetworkTrainingStep(data, total);
  }
  TraceSample(total, ": Neural network training section completed");

  // Only non-anomalous records at multiples of 10 update the state-specific baseline, so anomalies
  // do not pull their own baseline toward them.
  if (!anomaly_found && total % 10 == 0) {
    UpdateContextualBaseline(metric_key, data.value, state_label);
  }
}

// The queue length is read under its mutex. The percentage is the phase count over the phase
// requirement; for example, 250 of 1000 prints 25.0%.
void CHEEngine::LogProgress(std::int64_t total, std::int32_t phase) {
  std::size_t queued = 0;
  {
    std::lock_guard lock(data_queue_mutex_);
    queued = data_queue_.size();
  }
  const std::int64_t in_phase = phase_samples_.load();
  const std::int64_t required = PhaseRequirement(phase);
  LogChe(LogLevel::DEBUG,
         fmt::format("[CHE PROGRESS] Phase {} ({}) - {}/{} ({:.1f}%) - Total: {}, Anomalies: "
                     "{}, Queue: {}",
                     phase, PhaseName(phase), in_phase, required,
                     static_cast<double>(in_phase) / static_cast<double>(required) * 100.0,
                     total, anomalies_detected_.load(), queued));
}

// Folds one record into the shared metric snapshot under metrics_mutex_. Disk rate keeps the
// higher of read and write speed, and each pid record adds one process. The ten-sample block
// resets those accumulators, while other fields keep their last value.
void CHEEngine::MapIntoStateMetrics(const TelemetryData& data) {
  const std::string& type = data.component_type;
  const std::string& metric = data.metric_name;
  const double v = data.value;
  std::lock_guard lock(metrics_mutex_);
  StateMetrics& m = current_metrics_;
  if (type == "CPU" && metric == "utilization_percent") {
    m.cpu_usage = v;
  } else if (type == "GPU" && metric == "load_percent") {
    m.gpu_usage = v;
  } else if (type == "Memory" && metric == "utilization_percent") {
    m.memory_utilization = v;
    m.memory_usage = v;
  } else if (type == "Disk" && (metric == "read_speed" || metric == "write_speed")) {
    m.disk_io_rate = std::max(m.disk_io_rate, v);
  } else if (type == "Network" && metric == "download_mbps") {
    m.network_io_rate = v;
  } else if (type == "CPU" && metric == "temperature") {
    m.cpu_temperature = v;
  } else if (type == "GPU" && metric == "temperature") {
    m.gpu_temperature = v;
  } else if (type == "Motherboard" && metric == "fan_speed") {
    m.fan_speed = v;
  } else if (type == "Motherboard" && metric == "power_watts") {
    m.power_watts = v;
  } else if (type == "Process" && metric == "pid") {
    m.process_count += 1;
  }
}

// Every ten samples it stamps the snapshot and detects the state from it. It teaches pattern
// memory, then copies loads and temperatures into the seasonal inputs read by CloseSample. It
// sends the snapshot to the cloud exporter and finally clears the accumulating fields so the next
// block starts from zero.
void CHEEngine::RunTenSampleBlock(std::int64_t total) {
  TraceSample(total, ": Starting pattern memory update");
  {
    std::lock_guard lock(metrics_mutex_);
    current_metrics_.timestamp = ToWallTicks(clock_.WallNow());
  }
  // The worker is the only writer of current_metrics_, so the calls below
  // read it without the lock.
  std::int32_t state = IDLE;
  if (activity_detector_) {
    double confidence = 0.0;
    TraceSample(total, ": About to DetectState");
    state = activity_detector_->DetectState(current_metrics_, confidence);
    TraceSample(total, ": DetectState completed");
  }
  TraceSample(total, ": About to LearnFromMetrics");
  pattern_memory_->LearnFromMetrics(current_metrics_, state);
  TraceSample(total, ": LearnFromMetrics completed, about to UpdatePatterns");
  pattern_memory_->UpdatePatterns(current_metrics_, ToWallTicks(clock_.WallNow()));
  {
    std::lock_guard lock(metrics_mutex_);
    last_cpu_load_ = current_metrics_.cpu_usage;
    last_gpu_load_ = current_metrics_.gpu_usage;
    last_cpu_temp_ = current_metrics_.cpu_temperature;
    last_gpu_temp_ = current_metrics_.gpu_temperature;
  }
  const std::string label = GetCurrentActivityLabel();
  const StateMetrics& m = current_metrics_;
  GetCloudExporter().RecordSample(m.cpu_usage, m.gpu_usage, m.memory_utilization, m.disk_io_rate,
                                  m.network_io_rate, m.cpu_temperature, m.gpu_temperature, label);
  TraceSample(total, ": UpdatePatterns completed");
  {
    std::lock_guard lock(metrics_mutex_);
    current_metrics_.process_count = 0;
    current_metrics_.disk_io_rate = 0.0;
    current_metrics_.network_io_rate = 0.0;
  }
}

// Keeps a running mean temperature per component, local hour and load band, writes it every 25
// samples, and proposes a degradation event when the current reading runs clearly hotter than that
// mean.
void CHEEngine::UpdateSeasonalBaseline(const std::string& component,
                                       const std::string& component_id, const std::string& title,
                                       double load, double temperature, int hour,
                                       std::int64_t now_ticks) {
  // For example, a load of 73% gives trunc(3.65) = 3 and a load of 130% is clamped to band 5. A
  // negative load is clamped to band 0.
  const int band =
      static_cast<int>(std::clamp(std::trunc(load / kLoadBandWidth), 0.0, kHighestBand));
  const std::string key = MakeSeasonalKey(component, hour, band);
  SeasonalBucket bucket;
  {
    std::lock_guard lock(metrics_mutex_);
    SeasonalBucket& stored = seasonal_baselines_[key];
    const std::int32_t n = stored.sample_count;
    // Incremental mean: with 3 samples at mean 60, a reading of 64 gives (180 + 64) / 4 = 61.
    stored.mean_temp = (n * stored.mean_temp + temperature) / (n + 1);
    stored.sample_count = n + 1;
    bucket = stored;
  }

  Database::DbOperationsHandler* db = db_handler_.load();
  // Writes happen at counts 25, 50, 75 and so on, using the copy taken under the lock.
  if (db != nullptr && bucket.sample_count % kSeasonalWriteEvery == 0) {
    Database::DbOperationsHandler::SeasonalBaselineRow row;
    row.component_type = component;
    row.hour_of_day = hour;
    row.load_band = band;
    row.mean_temp = bucket.mean_temp;
    row.sample_count = bucket.sample_count;
    // A failed write changes nothing here: the bucket is written again at
    // its next multiple of 25.
    (void)db->UpsertSeasonalBaseline(row);
  }

  // The excess is measured against a mean that already includes this reading, so a single hot
  // reading lowers its own excess slightly.
  const double hotter = temperature - bucket.mean_temp;
  const double band_low = band * kLoadBandWidth;
  // The load must lie inside its band's own range, so clamped loads never propose. For example,
  // 130% falls in band 5 but fails 130 < 120, and a negative load fails 0 <= load.
  if (bucket.sample_count >= kSeasonalMinimumSamples && hotter > kHotterMargin &&
      band_low <= load && load < band_low + kLoadBandWidth) {
    ProposedEvent event;
    event.kind = "degradation";
    event.component = component;
    event.component_id = component_id;
    event.metric = "same_load_hotter";
    event.units = 'C';
    event.value = hotter;
    event.reference = 2.0;
    event.confidence = 0.7;
    event.severity = hotter > kSevereMargin ? 2 : 1;
    event.title = title;
    // The band edges printed are band × 20 to band × 20 + 20, so band 3 prints "~60-80%".
    event.message = fmt::format("At ~{}-{}% load, temp {:.1f}C vs baseline ~{:.1f}C.", band * 20,
                                band * 20 + 20, temperature, bucket.mean_temp);
    event.reasons = {"same_load_hotter", "thermal_rise"};
    event.source = "CHE_SeasonalBaseline";
    event.timestamp = now_ticks;
    event.ttl_s = kSeasonalProposalTtl;
    SubmitProposal(event);
    GetCloudExporter().RequestOpportunisticFlush();
  }
}

// Fewer than 10 values give no deviation. With a near-zero spread the result is the distance
// relative to the mean; for example, mean 50 and value 60 give 0.2. Otherwise it is the distance
// in standard deviations: mean 50, std_dev 5 and value 65 give 3.
double CHEEngine::ContextualDeviation(const ComponentBaseline& baseline, double value) {
  if (baseline.count < 10) return 0.0;
  if (baseline.std_dev < 0.001) {
    // Divided by the signed mean: a negative mean gives a negative figure.
    return std::fabs(baseline.mean) > 0.001 ? std::fabs(value - baseline.mean) / baseline.mean
                                            : 0.0;
  }
  return std::fabs(value - baseline.mean) / baseline.std_dev;
}

// Collects the record's deviation and any model scores as signals and needs both the correlator
// and the classifier to pass. It returns true whenever both pass, but counts and records the
// anomaly only when the deviation also exceeds the phase threshold; below it, the record is still
// reported as anomalous and so skips learning.
bool CHEEngine::DecideAnomaly(const TelemetryData& data, const std::string& component_key,
                              const std::string& metric_key, const std::string& state_label,
                              const ComponentBaseline& baseline, double deviation,
                              double lstm_score, double nn_score, std::int32_t phase) {
  const auto now = clock_.SteadyNow();
  std::vector<AnomalySignal> signals;
  signals.push_back(AnomalySignal{data.component_type, data.metric_name, data.value,
                                  baseline.mean, deviation, now});

  // These checks run for every record that reaches the decision, before any gate, whatever the
  // outcome.
  RunPotentialAnomalyChecks(data, component_key, metric_key, state_label, lstm_score);

  if (lstm_score > kLstmSignalLimit) {
    const double value = lstm_score / 100.0;
    signals.push_back(AnomalySignal{"LSTM", "anomaly_score", value, kModelSignalExpected,
                                    kModelSignalScale * value, now});
    if (++lstm_lines_ <= kLstmLinesMax) {
      LogChe(LogLevel::DEBUG,
             fmt::format("[CHE ANOMALY] LSTM detected potential anomaly! Score: {:g}% for {}/{}",
                         lstm_score, data.component_type, data.metric_name));
    }
  }
  if (nn_score > kNetworkSignalLimit) {
    signals.push_back(AnomalySignal{"NeuralNetwork", "anomaly_score", nn_score,
                                    kModelSignalExpected, kModelSignalScale * nn_score, now});
  }

  // Without a correlator a default-constructed result is used, and the decision depends on that
  // result's default values.
  const CorrelationResult correlation = anomaly_correlator_
                                            ? anomaly_correlator_->CorrelateSignals(signals)
                                            : CorrelationResult{};
  if (!correlation.is_anomaly || correlation.confidence <= kCorrelationConfidence) return false;
  const DeviationResult classified =
      anomaly_detector_->ClassifyDeviation(data.metric_name, data.value);
  if (classified.score <= kClassificationScore) return false;

  // The deviation, not the 0..1 classification score, is on the scale of
  // the phase thresholds.
  const double threshold = GetPhaseAlertThreshold(component_key, phase);
  if (deviation > threshold) {
    ++anomalies_detected_;
    RecordAnomaly(metric_key, data.value, baseline, state_label);
    LogChe(LogLevel::DEBUG,
           fmt::format("[CHE] ??? Anomaly detected and counted! Component: {}, Score: {:g} > "
                       "Threshold: {:g}",
                       component_key, deviation, threshold));
  } else if (++below_threshold_events_ <= kBelowThresholdLinesMax) {
    LogChe(LogLevel::DEBUG,
           fmt::format("[CHE] ??? Anomaly detected but below threshold. Component: {}, Score: "
                       "{:g} <= Threshold: {:g} (Phase {} = {:g}x base)",
                       component_key, deviation, threshold, phase, threshold / 0.7));
  }
  return true;
}

// One autoencoder step. The error is measured before and after training with the same features as
// input and target. The after-error is compared with the previous step's, shared across engines,
// to warn when training no longer changes it.
void CHEEngine::RunNetworkTrainingStep(const TelemetryData& data, std::int64_t total) {
  const std::int64_t number = ++network_trainings_;
  LogChe(LogLevel::DEBUG,
         fmt::format("\n[NN TRAIN] ========== Neural Network Training #{} ==========", number));
  LogChe(LogLevel::DEBUG,
         fmt::format("[NN TRAIN] Sample #{}, Phase: {}", total, current_phase_.load()));
  const std::vector<double> features = ExtractFeatureVector(data, LocalNow());
  LogChe(LogLevel::DEBUG, fmt::format("[NN TRAIN] Feature vector size: {}", features.size()));
  const auto [low, high] = std::minmax_element(features.begin(), features.end());
  // Feature statistics are only logged; the minimum, maximum and mean do not affect training.
  const double mean = std::accumulate(features.begin(), features.end(), 0.0) /
                      static_cast<double>(features.size());
  LogChe(LogLevel::DEBUG, fmt::format("[NN TRAIN] Feature stats - Min: {:g}, Max: {:g}, Mean: {:g}",
                                      *low, *high, mean));
  // Trained as an autoencoder of its own input.
  const std::vector<double> target = features;
  const double before = CalculateReconstructionError(neural_network_->Predict(features), target);
  neural_network_->Train(features, target, kNetworkLearningRate);
  const double after = CalculateReconstructionError(neural_network_->Predict(features), target);
  LogChe(LogLevel::DEBUG,
         fmt::format("[NN TRAIN] Reconstruction error - Before: {:g}, After: {:g}, Improvement: "
                     "{:g}",
                     before, after, before - after));
  const double previous = previous_training_error_.load();
  // A change smaller than 1e-6 from the previous step's after-error triggers the warning; the
  // first step and any step after a non-positive error skip it.
  if (previous > 0 && std::fabs(after - previous) < 1e-6) {
    LogChe(LogLevel::DEBUG,
           "[NN TRAIN] WARNING: Error not changing - network may not be learning!");
  }
  previous_training_error_.store(after);
}

}  // namespace Kestrune::CHE
