#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "Core/che/lstm_cell.h"
#include "Core/che/state_metrics.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/base/manual_reset_event.h"

namespace Kestrune::CHE {

// Settings of the LSTM autoencoder, with its own defaults.
struct LSTMConfig {
  std::int32_t input_size = 50;
  std::int32_t hidden_size = 128;
  std::int32_t latent_size = 32;
  std::int32_t num_layers = 3;
  std::int32_t sequence_length = 60;
  double dropout = 0.2;
  double learning_rate = 0.001;
  std::int32_t batch_size = 32;
  std::int32_t epochs = 1;

  bool operator==(const LSTMConfig&) const = default;
};

// The configuration the analysis engine runs its detector with.
LSTMConfig MakeEngineLstmConfig();

class LSTMAutoencoder;
class LSTMSequenceBuffer;
struct LSTMBatchGradients;
struct LSTMModelImage;

// Starts the training thread with the given body. Throws std::system_error
// when no thread can be created.
using LSTMThreadLauncher = std::function<std::thread(std::function<void()>)>;

class CHEEngineTestPeer;

// The analysis engine's LSTM anomaly detector. It scores every sample by the
// reconstruction error of its autoencoder against the adaptive threshold,
// buffers overlapping training sequences, and trains in the background at
// idle priority.
//
// Training works on a copy of the model: a run takes the scoring model's
// weights, trains the copy, and after every batch hands the new weights over
// in a slot that the scoring side takes before its next pass (and SaveModel
// before writing). The error history and the threshold live once, in the
// scoring model. So the idle training thread never holds a lock that scoring
// waits on for longer than a copy.
//
// Threading: every member may be called from any thread, two scoring calls at
// once included. parts_mutex_ guards which model and buffer exist: Initialize
// holds it exclusively, the other operations shared. detector_mutex_
// serialises starting and stopping runs and guards training_thread_; it is
// taken after parts_mutex_. The training thread takes neither; whoever
// replaces or frees the parts joins it first. Counters and flags are atomic.
class LSTMNetwork {
 public:
  explicit LSTMNetwork(const kestrune::platform::Clock& clock = kestrune::platform::SystemClock(),
                       LSTMSeedSource seed_source = {}, LSTMThreadLauncher launcher = {});
  // Stops training and joins the training thread.
  ~LSTMNetwork();
  LSTMNetwork(const LSTMNetwork&) = delete;
  LSTMNetwork& operator=(const LSTMNetwork&) = delete;

  // Builds the scoring and training models and the buffer, replacing any
  // earlier ones (a run is stopped and joined first).
  void Initialize(const LSTMConfig& config);
  // False before Initialize or during a run. A missing file gives false
  // quietly; a refused one gives false with a WARN line and changes nothing.
  bool LoadModel(const std::string& path);
  // False before Initialize, during a run, or when the file cannot be
  // written (the old file then stays intact).
  bool SaveModel(const std::string& path);
  // Buffers the sample for training only.
  void AddSample(const StateMetrics& metrics);
  // Buffers and scores the sample: its reconstruction error. Every 1100th
  // processed sample starts a run when enough sequences are buffered and no
  // run is active. Throws std::system_error when that run's thread cannot be
  // started.
  double ProcessSample(const StateMetrics& metrics);
  // Percent 0..100 of the model's anomaly threshold (ProcessSample's error).
  double GetAnomalyScore(const StateMetrics& metrics);
  // 0.85 once the network has processed a sample, else 0.
  double GetModelAccuracy() const;
  std::int32_t GetProcessedSamples() const;
  std::int32_t GetBatchesProcessed() const;
  bool HasTrainedModel() const;
  bool IsTraining() const;
  // Starts a run when none was started, enough sequences are buffered and
  // the thread can be created (std::system_error otherwise).
  void StartTraining();
  // Asks every run to stop, lifts the training thread back to normal
  // priority and joins it. The stop stays in force until StartTraining.
  void StopTraining();

  // Test seams: the models and buffer (null before Initialize), and a hook
  // the training thread calls with every batch's gradients before applying
  // them. Set the hook after Initialize and before a run.
  LSTMAutoencoder* ScoringModelForTest();
  LSTMAutoencoder* TrainingModelForTest();
  LSTMSequenceBuffer* BufferForTest();
  void SetTrainingBatchHookForTest(std::function<void(const LSTMBatchGradients&)> hook);
  // Runs keep normal priority, so that a test waiting for a run to finish
  // is not starved by other work on a busy machine.
  void KeepNormalPriorityForTest() { lower_priority_ = false; }
  // Kernel id of the active run's thread; 0 when none.
  int TrainingThreadIdForTest();

 private:
  friend class CHEEngineTestPeer;

  void LaunchRun();
  // Starts training_thread_; detector_mutex_ held, is_training_ set. A
  // failure clears the flags (training_started_ too for StartTraining's run)
  // and propagates.
  void StartThreadLocked(bool started_by_request);
  void RunTraining();
  void TrainOnce();
  bool StopRequested() const;
  // Moves weights a run handed over into the scoring model.
  void AdoptHandedOverWeights();
  void PublishTrainingWeights();
  void LiftTrainingThreadPriority();

  const kestrune::platform::Clock& clock_;
  const LSTMSeedSource seed_source_;
  const LSTMThreadLauncher launcher_;

  mutable std::shared_mutex parts_mutex_;
  std::unique_ptr<LSTMAutoencoder> model_;           // written under parts_mutex_
  std::unique_ptr<LSTMAutoencoder> training_model_;  // written under parts_mutex_
  std::unique_ptr<LSTMSequenceBuffer> buffer_;       // written under parts_mutex_
  std::atomic<bool> initialized_{false};

  std::mutex handover_mutex_;
  std::unique_ptr<LSTMModelImage> handed_over_;  // guarded by handover_mutex_

  std::mutex detector_mutex_;
  std::thread training_thread_;  // guarded by detector_mutex_
  std::atomic<bool> training_started_{false};
  std::atomic<bool> has_trained_model_{false};
  std::atomic<std::int32_t> processed_samples_{0};
  std::atomic<std::int32_t> batches_processed_{0};
  std::atomic<bool> is_training_{false};
  // Set when a run's thread starts, cleared as its last step.
  std::atomic<bool> run_active_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> shutdown_requested_{false};
  // Set with the stop flags; ends the cool-down wait.
  kestrune::platform::ManualResetEvent stop_event_;

  std::atomic<bool> lower_priority_{true};
  std::mutex priority_mutex_;
  int training_tid_ = 0;  // guarded by priority_mutex_; 0 when no run is active
};

}  // namespace Kestrune::CHE
