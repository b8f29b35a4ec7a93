/*
 * Moves telemetry from callers through a bounded sample queue to a single worker thread, and
 * starts and stops the engine's threads. ProcessTelemetryBatch turns each metric of a batch into a
 * TelemetryData, pushes it under data_queue_mutex_ and wakes the worker. WorkerThreadFunc pops
 * samples one at a time for ProcessQueuedSample, which runs ProcessDataBatch and then
 * UpdateLearningPhase. running_ is the shared gate: Start sets it before spawning threads, and
 * Stop clears it under the queue mutex before joining them, then stops LSTM training and requests
 * the final saves.
 */
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"
#include "Core/che/cloud_endpoint.h"

// Sample intake, the worker, Start and Stop.

namespace Kestrune::CHE {

namespace {

// Samples the queue keeps at most; beyond that the oldest are dropped.
constexpr std::size_t kMaxQueuedSamples = 10'000;
// Texts of a sample are cut to this length.
constexpr std::size_t kMaxSampleTextLength = 100;
// How long the worker waits for samples before it looks at running_ again.
constexpr std::chrono::seconds kWorkerWait{1};
// How long Stop waits for LSTM training to end, polling at kLstmPoll.
constexpr std::chrono::seconds kLstmStopWait{10};
constexpr std::chrono::milliseconds kLstmPoll{100};
// The first cloud-priors fetch follows Start after this delay.
constexpr std::chrono::seconds kFirstPriorsFetchDelay{2};

// Inclusive at both ends: InTraceRange(1005, 995, 1005) is true, so 995 to 1005 traces eleven
// sample counts.
bool InTraceRange(std::int64_t samples, std::int64_t low, std::int64_t high) {
  return samples >= low && samples <= high;
}

}  // namespace

void CHEEngine::ProcessTelemetryBatch(const TelemetryBatch& batch) {
  // Batches arriving before Start or after Stop, and empty batches, are dropped before any counter
  // changes.
  if (!running_.load() || batch.metrics.empty()) return;

  BatchIntake& intake = batch_intake_;
  const auto steady_ns = [this] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock_.SteadyNow().time_since_epoch())
        .count();
  };
  // On the first accepted batch the reference time is set to now, so the first logged interval
  // reads about 0 ms.
  if (!intake.have_last_batch_time) {
    intake.last_batch_ns = steady_ns();
    intake.have_last_batch_time = true;
  }
  const std::int64_t now_ns = steady_ns();

  const std::int32_t n = ++intake.accepted_batches;
  // Detailed logging covers batches 1 to 20 and then every 100th (100, 200, ...).
  if (n <= 20 || n % 100 == 0) {
    const std::int64_t ms = (now_ns - intake.last_batch_ns) / 1'000'000;
    const double rate = 1000.0 / static_cast<double>(ms);
    LogChe(LogLevel::DEBUG, fmt::format("\n[CHE BATCH] ============ Batch #{} ============", n));
    LogChe(LogLevel::DEBUG, fmt::format("[CHE BATCH] Metrics count: {}", batch.metrics.size()));
    LogChe(LogLevel::DEBUG, fmt::format("[CHE BATCH] Time since last batch: {}ms", ms));
    LogChe(LogLevel::DEBUG, fmt::format("[CHE BATCH] Processing rate: {:g} batches/sec", rate));
    LogChe(LogLevel::DEBUG, "[CHE BATCH] Metric breakdown:");
    std::unordered_map<std::string, std::size_t> per_type;
    for (const auto& metric : batch.metrics) ++per_type[metric.component_type];
    for (const auto& [type, count] : per_type) {
      LogChe(LogLevel::DEBUG, fmt::format("  - {}: {} metrics", type, count));
    }
  }
  // The reference time moves on every batch, logged or not, so a logged interval always measures
  // from the batch just before.
  intake.last_batch_ns = now_ns;
  const std::int32_t batch_number = ++intake.batch_number;

  const std::size_t count = batch.metrics.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& metric = batch.metrics[i];
    // Each metric carries its batch's number and timestamp; the final flag is true only for the
    // last metric, e.g. for a batch of 3 only at i = 2.
    TelemetryData data{metric.component_type, metric.component_id, metric.metric_name,
                       metric.value,          batch.timestamp,     batch_number,
                       i + 1 == count};
    std::int64_t dropped = 0;
    {
      std::lock_guard lock(data_queue_mutex_);
      // Stop clears running_ under this lock; a sample queued after the
      // worker's last look would never be processed.
      if (!running_.load()) break;
      // A push into a full queue first drops the oldest sample, so the newest telemetry is kept;
      // dropped_samples_ counts drops over the engine's life.
      if (data_queue_.size() >= kMaxQueuedSamples) {
        data_queue_.pop_front();
        dropped = ++dropped_samples_;
      }
      data_queue_.push_back(std::move(data));
    }
    // Warns on the first drop and then on every 1000th, so a saturated queue does not flood the
    // log.
    if (dropped == 1 || (dropped > 0 && dropped % 1000 == 0)) {
      LogChe(LogLevel::WARN,
             fmt::format("[CHE] Sample queue full ({}); oldest samples dropped: {}",
                         kMaxQueuedSamples, dropped));
    }
  }
  // One wake-up per batch is enough because the single worker drains the whole queue; it also runs
  // when the loop broke on a stop.
  data_queue_cv_.notify_one();
}

void CHEEngine::WorkerThreadFunc() {
  LogChe(LogLevel::DEBUG, "[CHE WORKER] Thread started, waiting for telemetry data...");
  bool first_data_seen = false;
  // The worker holds the queue lock except while a sample is processed, so its waits, pops and
  // running_ checks see a consistent queue.
  std::unique_lock lock(data_queue_mutex_);
  while (true) {
    // Wakes on a notify, on a stop, or after kWorkerWait at the latest; the predicate guards
    // against spurious wake-ups.
    clock_.WaitUntil(data_queue_cv_, lock, clock_.SteadyNow() + kWorkerWait,
                     [this] { return !data_queue_.empty() || !running_.load(); });
    if (!data_queue_.empty() && !first_data_seen) {
      LogChe(LogLevel::DEBUG, "[CHE WORKER] First data received! Starting processing...");
      first_data_seen = true;
    }
    while (!data_queue_.empty()) {
      TelemetryData data = std::move(data_queue_.front());
      data_queue_.pop_front();
      // The lock is released around processing so ProcessTelemetryBatch can keep pushing while a
      // slow sample runs.
      lock.unlock();
      ProcessQueuedSample(data);
      lock.lock();
      const std::int64_t total = total_samples_.load();
      if (InTraceRange(total, 995, 1005)) {
        LogChe(LogLevel::DEBUG,
               fmt::format("[CHE WORKER] Mutex locked again for sample {}, continuing loop", total));
      }
    }
    // A stopping engine still processes every sample queued before the
    // stop: the intake refuses new ones, so this ends.
    if (!running_.load()) break;
  }
  lock.unlock();
  LogChe(LogLevel::DEBUG, "[CHE WORKER] Thread stopping...");
}

void CHEEngine::ProcessQueuedSample(TelemetryData& data) {
  // A sample with any empty text is skipped before ProcessDataBatch, and UpdateLearningPhase does
  // not run for it.
  if (data.component_type.empty() || data.component_id.empty() || data.metric_name.empty()) {
    std::cerr << "[CHE WORKER] WARNING: Received empty telemetry data, skipping" << std::endl;
    return;
  }
  for (std::string* text : {&data.component_type, &data.component_id, &data.metric_name}) {
    // Texts are cut in place, e.g. a 250-character id keeps its first 100 characters.
    if (text->size() > kMaxSampleTextLength) text->resize(kMaxSampleTextLength);
  }
  std::int64_t total = total_samples_.load();
  if (InTraceRange(total, 994, 1004)) {
    LogChe(LogLevel::DEBUG, fmt::format("[CHE WORKER] About to process sample {}", total + 1));
  }
  try {
    // A std::exception from processing is logged and swallowed, so one bad sample does not end the
    // worker, and UpdateLearningPhase still runs afterwards.
    ProcessDataBatch(data);
  } catch (const std::exception& e) {
    std::cerr << "[CHE WORKER] ERROR processing data: " << e.what() << std::endl;
  }
  total = total_samples_.load();
  if (InTraceRange(total, 995, 1005)) {
    LogChe(LogLevel::DEBUG,
           fmt::format("[CHE WORKER] ProcessDataBatch returned for sample {}", total));
    LogChe(LogLevel::DEBUG,
           fmt::format("[CHE WORKER] About to call UpdateLearningPhase for sample {}", total));
  }
  UpdateLearningPhase();
  total = total_samples_.load();
  if (InTraceRange(total, 995, 1005)) {
    LogChe(LogLevel::DEBUG,
           fmt::format("[CHE WORKER] UpdateLearningPhase returned for sample {}", total));
    LogChe(LogLevel::DEBUG,
           fmt::format("[CHE WORKER] About to lock mutex again for sample {}", total));
  }
}

bool CHEEngine::Start() {
  // A previous Stop aborted the cloud requests; a started engine may talk
  // to the cloud again.
  CloudEndpoint::Instance().AllowRequests();
  // Apart from AllowRequests, a second Start on a running engine does nothing and reports success.
  if (running_.load()) return true;
  // running_ is set before the worker exists, so the worker's first wait does not see a stopped
  // engine and exit at once.
  running_.store(true);
  try {
    // Replacing a std::thread that is still joinable would call std::terminate, so a worker from
    // an earlier run is joined first.
    if (worker_thread_ && worker_thread_->joinable()) worker_thread_->join();
    worker_thread_ = std::make_unique<std::thread>(StartThread([this] { WorkerThreadFunc(); }));
    {
      std::lock_guard lock(oneshot_mutex_);
      first_fetch_cancelled_ = false;
    }
    // The fetch time is fixed here, kFirstPriorsFetchDelay after Start, and passed to the thread
    // rather than computed when it runs.
    const auto fetch_at = clock_.SteadyNow() + kFirstPriorsFetchDelay;
    first_fetch_thread_ = std::make_unique<std::thread>(
        StartThread([this, fetch_at] { FirstPriorsFetchThread(fetch_at); }));
    {
      std::lock_guard lock(priors_wait_mutex_);
      priors_running_ = true;
    }
    priors_thread_ = std::make_unique<std::thread>(StartThread([this] { PriorsRefreshThread(); }));
  } catch (const std::exception& e) {
    // A failed thread start is undone in Stop's order: gate closed under the queue lock, worker
    // woken, first fetch and priors loop stopped, started threads joined; false tells the caller
    // nothing runs.
    std::cerr << "[CHE] Failed to start: " << e.what() << std::endl;
    {
      std::lock_guard lock(data_queue_mutex_);
      running_.store(false);
    }
    data_queue_cv_.notify_all();
    StopFirstPriorsFetch();
    {
      std::lock_guard lock(priors_wait_mutex_);
      priors_running_ = false;
    }
    priors_cv_.notify_all();
    if (priors_thread_ && priors_thread_->joinable()) priors_thread_->join();
    if (worker_thread_ && worker_thread_->joinable()) worker_thread_->join();
    return false;
  }
  LogChe(LogLevel::DEBUG,
         std::string("[CHE] Engine started in phase ") + PhaseName(current_phase_.load()));
  return true;
}

void CHEEngine::Stop() {
  if (!running_.load()) return;
  // The worker may be inside a rollup flush and a priors thread inside a
  // fetch: end their requests now, so the joins below never wait on the
  // cloud's time-outs.
  CloudEndpoint::Instance().AbortRequests();
  {
    // Because running_ is cleared under the queue mutex, a batch has either queued its sample
    // before this point, where the worker drains it, or sees the stop and breaks.
    std::lock_guard lock(data_queue_mutex_);
    running_.store(false);
  }
  data_queue_cv_.notify_all();
  // The worker is joined before the priors threads and the saves, so every queued sample is
  // processed before the final saves.
  if (worker_thread_ && worker_thread_->joinable()) worker_thread_->join();

  StopFirstPriorsFetch();
  {
    std::lock_guard lock(priors_wait_mutex_);
    priors_running_ = false;
  }
  priors_cv_.notify_all();
  if (priors_thread_ && priors_thread_->joinable()) priors_thread_->join();

  if (lstm_network_) {
    LogChe(LogLevel::DEBUG, "[CHE] Stopping LSTM training...");
    lstm_network_->StopTraining();
    // Training gets at most kLstmStopWait, polled every kLstmPoll; after that Stop carries on to
    // the saves even if training still runs.
    const auto t0 = clock_.SteadyNow();
    while (lstm_network_->IsTraining()) {
      clock_.SleepFor(kLstmPoll);
      if (clock_.SteadyNow() - t0 > kLstmStopWait) {
        LogChe(LogLevel::DEBUG, "[CHE] WARNING: LSTM training thread did not stop in 10 seconds");
        break;
      }
    }
    LogChe(LogLevel::DEBUG, "[CHE] LSTM training stopped");
  }

  LogChe(LogLevel::DEBUG, "[CHE] Saving all subsystems before shutdown...");
  // Auto-save must not be switched on behind the final saves.
  StopAutoSaveEnabler();
  if (save_manager_ && save_manager_->IsInitialized()) {
    save_manager_->RequestSave(SaveType::AI_MODELS, true);
  }
  if (save_manager_ && save_manager_->IsInitialized()) {
    save_manager_->RequestSaves({SaveType::LEARNING_METRICS, SaveType::PATTERNS,
                                 SaveType::BEHAVIORAL_SIGS, SaveType::BASELINES,
                                 SaveType::THRESHOLDS},
                                true);
    save_manager_->EmergencySave();
  }
  if (save_manager_) save_manager_->Stop();
  LogChe(LogLevel::DEBUG, "[CHE] All subsystems saved. Engine stopped.");
}

}  // namespace Kestrune::CHE
