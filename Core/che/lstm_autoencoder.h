#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Core/che/adam_optimizer.h"
#include "Core/che/lstm_cell.h"
#include "Core/che/lstm_gradients.h"
#include "Core/che/lstm_layer.h"
#include "Core/che/lstm_model_file.h"
#include "Core/che/lstm_network.h"
#include "Core/che/state_metrics.h"

namespace Kestrune::CHE {

// Input and hidden size of one LSTM layer.
struct LSTMLayerShape {
  std::int32_t input;
  std::int32_t hidden;
};

// The gradients of one batch just before they are applied (a test seam).
struct LSTMBatchGradients {
  Matrix encoder_dense;
  Vector encoder_dense_bias;
  Matrix decoder_dense;
  Vector decoder_dense_bias;
  std::vector<LSTMGradients> decoder_layers;  // clipped, list order
  std::vector<LSTMGradients> encoder_layers;  // clipped, list order
};

// The stacked LSTM sequence autoencoder: encoder layers, a dense layer to
// the latent vector, a dense layer back and decoder layers. Its
// reconstruction error, against the adaptive threshold it keeps from recent
// errors, is the detector's anomaly evidence.
//
// Threading: model_mutex_ is held for every encoding and decoding pass and
// for the optimiser step, never across a whole batch. The error history, its
// mean and deviation and the threshold are guarded by statistics_mutex_ of
// the statistics owner (this model, or the one given to
// ShareStatisticsWith), which is only held for a copy or an append. The
// optimiser, the step caches and the dropout generators belong to whichever
// single thread trains this model.
class LSTMAutoencoder {
 public:
  explicit LSTMAutoencoder(const LSTMConfig& config,
                           const LSTMSeedSource& seed_source = RandomDeviceSeedSource());
  LSTMAutoencoder(const LSTMAutoencoder&) = delete;
  LSTMAutoencoder& operator=(const LSTMAutoencoder&) = delete;

  // The layer shapes a configuration gives, in list order.
  static std::vector<LSTMLayerShape> EncoderShapes(const LSTMConfig& config);
  static std::vector<LSTMLayerShape> DecoderShapes(const LSTMConfig& config);
  // hidden_size / num_layers: the width of the last encoder layer.
  static std::int32_t DenseWidth(const LSTMConfig& config);

  // Fixed-seed dense weights and fresh cell weights.
  void InitializeWeights();

  static Vector DenseForward(const Matrix& weights, const Vector& bias, const Vector& x);
  // The sequence must hold at least one step.
  Vector Encode(const std::vector<Vector>& sequence, bool training);
  std::vector<Vector> Decode(const Vector& latent, bool training);
  static double CalculateMSE(const std::vector<Vector>& a, const std::vector<Vector>& b);
  // Encodes and decodes without dropout and records the error.
  double CalculateReconstructionError(const std::vector<Vector>& sequence);
  // Appends a finite error to the history (others are left out).
  void UpdateErrorStatistics(double error);
  double GetAdaptiveThreshold() const;
  // The scoring encoding of one sample, padded with zeros to input_size.
  Vector ScoringFeatures(const StateMetrics& metrics) const;
  // The reconstruction error of one sample (also recorded).
  double Predict(const StateMetrics& metrics);

  // One run over the sequences: epochs of the first 5 × batch_size of them.
  // stop is checked before every sequence; a stopped run applies no update of
  // the batch in progress, adds nothing to samples_trained and leaves the
  // threshold. Returns the number of batches applied.
  std::int32_t Train(const std::vector<std::vector<Vector>>& sequences,
                     const std::function<bool()>& stop = {});
  // As Train, for a caller that hands over only the leading sequences a run
  // reads (at least the first 5 × batch_size): `total` is how many it holds,
  // and samples_trained grows by that.
  std::int32_t Train(const std::vector<std::vector<Vector>>& leading, std::size_t total,
                     const std::function<bool()>& stop);
  // One gradient step over at most 100 sequences. Returns false when nothing
  // was applied (too large, stopped or failed).
  bool TrainBatch(const std::vector<std::vector<Vector>>& batch,
                  const std::function<bool()>& stop = {});

  // The model as a full file image, under the model mutex.
  LSTMModelImage ToImage() const;
  // Takes a validated image of this configuration: the header values, then
  // fresh weights (header only), the dense layers (cells kept) or all.
  void ApplyImage(const LSTMModelImage& image);
  // Takes the weights and samples_trained of a full image of this
  // configuration, leaving the error statistics and the threshold alone.
  void AdoptWeights(const LSTMModelImage& image);
  // Writes the full file through an atomic replace; false on any failure,
  // with the old file intact.
  bool SaveModel(const std::string& path) const;
  // As SaveModel; on failure `reason` says why.
  bool SaveModel(const std::string& path, std::string& reason) const;
  // Reads and validates the file before changing anything. False when it is
  // missing (reason empty) or refused (reason says why); the model is then
  // unchanged.
  bool LoadModel(const std::string& path, std::string& reason);

  // Route the error statistics and the threshold to another model (the
  // training copy records into the scoring model). owner outlives this model.
  void ShareStatisticsWith(LSTMAutoencoder& owner);
  // Copy every weight (and samples_trained) from another model of the same
  // configuration, under both model mutexes.
  void CopyWeightsFrom(const LSTMAutoencoder& other);

  // Statistics of the owner, read under its statistics mutex.
  double anomaly_threshold() const;
  void set_anomaly_threshold(double threshold);
  double error_mean() const;
  double error_std() const;
  void SetErrorMoments(double mean, double std_dev);
  std::deque<double> ErrorHistory() const;

  std::int32_t samples_trained() const { return samples_trained_.load(); }
  void set_samples_trained(std::int32_t n) { samples_trained_.store(n); }

  const LSTMConfig& config() const { return config_; }
  std::mutex& model_mutex() const { return model_mutex_; }
  const AdamOptimizer& optimizer() const { return optimizer_; }

  // Called with a batch's gradients right before they are applied.
  std::function<void(const LSTMBatchGradients&)> before_update_hook;
  // Called on the training thread after a batch's update was applied, with
  // no lock held.
  std::function<void()> after_update_hook;

  // Weights, read and written under model_mutex() by the file code.
  std::vector<std::unique_ptr<LSTMLayer>> encoder_layers;
  std::vector<std::unique_ptr<LSTMLayer>> decoder_layers;
  Matrix encoder_dense;
  Vector encoder_dense_bias;
  Matrix decoder_dense;
  Vector decoder_dense_bias;

 private:
  LSTMAutoencoder& StatisticsOwner() const { return *statistics_owner_; }
  // The dense layers and, for a full image, the cells; model_mutex_ held.
  void TakeImageWeightsLocked(const LSTMModelImage& image);

  LSTMConfig config_;
  std::int32_t dense_width_;  // hidden_size / num_layers
  mutable std::mutex model_mutex_;
  AdamOptimizer optimizer_;
  std::atomic<std::int32_t> samples_trained_{0};

  LSTMAutoencoder* statistics_owner_;
  mutable std::mutex statistics_mutex_;
  double anomaly_threshold_ = 0.1;   // guarded by statistics_mutex_
  std::deque<double> error_history_;  // guarded by statistics_mutex_
  double error_mean_ = 0.0;           // guarded by statistics_mutex_
  double error_std_ = 0.0;            // guarded by statistics_mutex_
};

}  // namespace Kestrune::CHE
