#include "Core/che/lstm_network.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "Core/che/che_log.h"
#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_sequence_buffer.h"
#include "Core/platform/base/host_thread.h"
#include "Core/platform/base/thread_priority.h"

namespace Kestrune::CHE {
namespace {

// Every this many processed samples a run may start on its own.
constexpr std::int32_t kSamplesPerRun = 1100;
// The statistics count batches of this size, whatever the configuration.
constexpr std::size_t kCountedBatchSize = 32;
// A finished run waits this long (unless stopped) before the next may start.
constexpr auto kCoolDown = std::chrono::seconds(5);
constexpr double kFixedAccuracy = 0.85;

LSTMThreadLauncher HostThreadLauncher() {
  return [](std::function<void()> body) {
    return kestrune::platform::StartHostThread(std::move(body));
  };
}

}  // namespace

LSTMNetwork::LSTMNetwork(const kestrune::platform::Clock& clock, LSTMSeedSource seed_source,
                         LSTMThreadLauncher launcher)
    : clock_(clock),
      seed_source_(seed_source ? std::move(seed_source) : RandomDeviceSeedSource()),
      launcher_(launcher ? std::move(launcher) : HostThreadLauncher()) {}

LSTMNetwork::~LSTMNetwork() { StopTraining(); }

void LSTMNetwork::Initialize(const LSTMConfig& config) {
  std::unique_lock parts(parts_mutex_);
  std::thread previous;
  bool was_stopped = false;
  bool was_shut_down = false;
  {
    std::lock_guard lock(detector_mutex_);
    was_stopped = stop_requested_.exchange(true);
    was_shut_down = shutdown_requested_.exchange(true);
    stop_event_.Set();
    previous = std::move(training_thread_);
  }
  LiftTrainingThreadPriority();
  if (previous.joinable()) previous.join();
  {
    // A stop asked for before stays in force; otherwise runs may start again.
    std::lock_guard lock(detector_mutex_);
    stop_requested_ = was_stopped;
    shutdown_requested_ = was_shut_down;
    if (!was_stopped && !was_shut_down) stop_event_.Reset();
  }

  model_ = std::make_unique<LSTMAutoencoder>(config, seed_source_);
  training_model_ = std::make_unique<LSTMAutoencoder>(config, seed_source_);
  training_model_->ShareStatisticsWith(*model_);
  training_model_->after_update_hook = [this] { PublishTrainingWeights(); };
  buffer_ = std::make_unique<LSTMSequenceBuffer>(config.sequence_length, config.input_size);
  {
    std::lock_guard lock(handover_mutex_);
    handed_over_.reset();
  }
  initialized_ = true;
}

bool LSTMNetwork::LoadModel(const std::string& path) {
  std::shared_lock parts(parts_mutex_);
  if (!model_ || is_training_) return false;
  {
    // Weights a finished run left behind must not overwrite the loaded ones.
    std::lock_guard lock(handover_mutex_);
    handed_over_.reset();
  }
  std::string reason;
  if (!model_->LoadModel(path, reason)) {
    if (!reason.empty()) {
      LogChe(LogLevel::WARN, "[LSTM] Model file refused: " + reason + " (" + path + ")");
    }
    return false;
  }
  has_trained_model_ = true;
  return true;
}

bool LSTMNetwork::SaveModel(const std::string& path) {
  std::shared_lock parts(parts_mutex_);
  if (!model_ || is_training_) return false;
  AdoptHandedOverWeights();
  std::string reason;
  if (!model_->SaveModel(path, reason)) {
    LogChe(LogLevel::WARN, "[LSTM] Model file not saved: " + reason + " (" + path + ")");
    return false;
  }
  return true;
}

void LSTMNetwork::AddSample(const StateMetrics& metrics) {
  std::shared_lock parts(parts_mutex_);
  if (buffer_) buffer_->AddSample(metrics);
}

double LSTMNetwork::ProcessSample(const StateMetrics& metrics) {
  std::shared_lock parts(parts_mutex_);
  if (!initialized_) return 0.0;
  if (buffer_) buffer_->AddSample(metrics);
  AdoptHandedOverWeights();
  const double error = model_->Predict(metrics);
  // Only the call that takes the count to a multiple of 1100 may start a run.
  const std::int32_t processed = processed_samples_.fetch_add(1) + 1;
  if (processed % kSamplesPerRun == 0 && buffer_ && buffer_->HasEnoughData()) {
    bool idle = false;
    if (is_training_.compare_exchange_strong(idle, true)) LaunchRun();
  }
  return error;
}

double LSTMNetwork::GetAnomalyScore(const StateMetrics& metrics) {
  const double error = ProcessSample(metrics);
  std::shared_lock parts(parts_mutex_);
  if (!model_) return 0.0;
  const double threshold = model_->anomaly_threshold();
  // An error that is not a number (a NaN reading) is no evidence either way.
  if (!(threshold > 0.0) || std::isnan(error)) return 0.0;
  return std::min(error / threshold * 100.0, 100.0);
}

double LSTMNetwork::GetModelAccuracy() const {
  return processed_samples_ != 0 ? kFixedAccuracy : 0.0;
}

std::int32_t LSTMNetwork::GetProcessedSamples() const { return processed_samples_; }
std::int32_t LSTMNetwork::GetBatchesProcessed() const { return batches_processed_; }
bool LSTMNetwork::HasTrainedModel() const { return has_trained_model_; }
bool LSTMNetwork::IsTraining() const { return is_training_; }

// The run ProcessSample starts (is_training_ already set by its exchange).
// The parts lock is held shared by the caller.
void LSTMNetwork::LaunchRun() {
  std::lock_guard lock(detector_mutex_);
  if (run_active_) {
    // StartTraining launched a run since the exchange; that run owns
    // is_training_ and clears it.
    return;
  }
  // The earlier thread has finished (is_training_ was clear); join it.
  if (training_thread_.joinable()) training_thread_.join();
  StartThreadLocked(/*started_by_request=*/false);
}

void LSTMNetwork::StartThreadLocked(bool started_by_request) {
  run_active_ = true;
  try {
    training_thread_ = launcher_([this] { RunTraining(); });
  } catch (...) {
    // No run will clear the flags, so they are cleared here.
    run_active_ = false;
    is_training_ = false;
    if (started_by_request) training_started_ = false;
    throw;
  }
}

void LSTMNetwork::StartTraining() {
  std::shared_lock parts(parts_mutex_);
  std::lock_guard lock(detector_mutex_);
  if (training_started_) return;
  training_started_ = true;
  if (!buffer_ || !buffer_->HasEnoughData()) {
    training_started_ = false;
    return;
  }
  if (training_thread_.joinable()) {
    shutdown_requested_ = true;
    stop_event_.Set();
    LiftTrainingThreadPriority();
    training_thread_.join();
  }
  shutdown_requested_ = false;
  stop_requested_ = false;
  stop_event_.Reset();
  is_training_ = true;
  StartThreadLocked(/*started_by_request=*/true);
}

void LSTMNetwork::StopTraining() {
  std::thread thread;
  {
    std::lock_guard lock(detector_mutex_);
    training_started_ = false;
    shutdown_requested_ = true;
    stop_requested_ = true;
    stop_event_.Set();
    thread = std::move(training_thread_);
  }
  // An idle thread on a busy machine would otherwise reach its next check late.
  LiftTrainingThreadPriority();
  if (thread.joinable()) thread.join();
}

bool LSTMNetwork::StopRequested() const { return stop_requested_ || shutdown_requested_; }

void LSTMNetwork::LiftTrainingThreadPriority() {
  std::lock_guard lock(priority_mutex_);
  if (training_tid_ != 0) kestrune::platform::RestoreThreadPriority(training_tid_);
}

void LSTMNetwork::RunTraining() {
  {
    // The run lowers itself first. Under the priority mutex, so that a stop
    // either finds the thread to lift it or was asked before (StopTraining
    // sets the flags before it looks), and then the thread stays as it is:
    // lowered before it can be found, it might wait long for CPU time.
    std::lock_guard lock(priority_mutex_);
    training_tid_ = static_cast<int>(::syscall(SYS_gettid));
    if (lower_priority_ && !StopRequested()) kestrune::platform::LowerCurrentThreadToIdlePriority();
  }
  TrainOnce();
  {
    std::lock_guard lock(priority_mutex_);
    training_tid_ = 0;
  }
  run_active_ = false;
  is_training_ = false;
}

void LSTMNetwork::TrainOnce() {
  if (StopRequested()) return;
  if (!buffer_->HasEnoughData()) {
    training_started_ = false;
    return;
  }
  try {
    const LSTMConfig& config = training_model_->config();
    const auto reads = static_cast<std::size_t>(std::max(config.batch_size, 1)) * 5;
    LSTMSequenceBuffer::Leading leading = buffer_->GetLeadingSequences(reads);
    if (StopRequested()) {
      training_started_ = false;
      return;
    }
    // The run starts from the weights the scoring model uses now.
    AdoptHandedOverWeights();
    training_model_->CopyWeightsFrom(*model_);
    training_model_->Train(leading.sequences, leading.total, [this] { return StopRequested(); });
    if (StopRequested()) {
      // An interrupted run counts nothing and keeps the threshold.
      training_started_ = false;
      return;
    }
    // samples_trained grew after the last batch was handed over.
    PublishTrainingWeights();
    batches_processed_ +=
        static_cast<std::int32_t>((leading.total + kCountedBatchSize - 1) / kCountedBatchSize);
    has_trained_model_ = true;
    model_->set_anomaly_threshold(training_model_->GetAdaptiveThreshold());
    stop_event_.WaitFor(kCoolDown, clock_);
  } catch (const std::exception& e) {
    LogChe(LogLevel::ERROR, std::string("[LSTM CRITICAL ERROR] Training thread failed: ") + e.what());
    shutdown_requested_ = true;
    stop_requested_ = true;
    stop_event_.Set();
  } catch (...) {
    LogChe(LogLevel::ERROR, "[LSTM CRITICAL ERROR] Training thread failed with unknown exception");
    shutdown_requested_ = true;
    stop_requested_ = true;
    stop_event_.Set();
  }
  training_started_ = false;
}

void LSTMNetwork::PublishTrainingWeights() {
  auto image = std::make_unique<LSTMModelImage>(training_model_->ToImage());
  std::lock_guard lock(handover_mutex_);
  handed_over_ = std::move(image);
}

void LSTMNetwork::AdoptHandedOverWeights() {
  // Held across the copy, so that of two scoring threads the one that takes
  // an older image cannot apply it after a newer one.
  std::lock_guard lock(handover_mutex_);
  if (!handed_over_) return;
  model_->AdoptWeights(*handed_over_);
  handed_over_.reset();
}

LSTMAutoencoder* LSTMNetwork::ScoringModelForTest() { return model_.get(); }
LSTMAutoencoder* LSTMNetwork::TrainingModelForTest() { return training_model_.get(); }
LSTMSequenceBuffer* LSTMNetwork::BufferForTest() { return buffer_.get(); }

int LSTMNetwork::TrainingThreadIdForTest() {
  std::lock_guard lock(priority_mutex_);
  return training_tid_;
}

void LSTMNetwork::SetTrainingBatchHookForTest(
    std::function<void(const LSTMBatchGradients&)> hook) {
  if (training_model_) training_model_->before_update_hook = std::move(hook);
}

}  // namespace Kestrune::CHE
