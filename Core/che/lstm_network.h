#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Core/che/state_metrics.h"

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

// The LSTM sequence autoencoder whose reconstruction error is an anomaly
// score. In this form it has no model: it scores 0, never trains and loads
// or saves nothing.
//
// Threading: every member may be called from any thread; mutex_ guards the
// network's state.
class LSTMNetwork {
 public:
  LSTMNetwork() = default;
  // Stops training and joins the training thread.
  ~LSTMNetwork();
  LSTMNetwork(const LSTMNetwork&) = delete;
  LSTMNetwork& operator=(const LSTMNetwork&) = delete;

  void Initialize(const LSTMConfig& config);
  bool LoadModel(const std::string& path);
  bool SaveModel(const std::string& path);
  void AddSample(const StateMetrics& metrics);
  // Percent 0..100 of the model's anomaly threshold.
  double GetAnomalyScore(const StateMetrics& metrics);
  double GetModelAccuracy() const;
  std::int32_t GetProcessedSamples() const;
  std::int32_t GetBatchesProcessed() const;
  bool HasTrainedModel() const;
  bool IsTraining() const;
  void StartTraining();
  void StopTraining();

 private:
  mutable std::mutex mutex_;
  LSTMConfig config_;  // guarded by mutex_
};

}  // namespace Kestrune::CHE
