/*
 * A sequence autoencoder built from stacked LSTM layers and two tanh dense layers, trained batch
 * by batch and scored by reconstruction error. Encode runs a sequence through the encoder layers
 * and maps the last step to the latent vector; Decode maps it back and repeats it sequence_length
 * times through the decoder layers. TrainBatch backpropagates each sequence, gathers the layers'
 * accumulated gradients and applies them through the optimiser in one locked step; Train drives it
 * over the leading batches of each epoch and then sets the threshold. Each recorded error lands in
 * a bounded history of the statistics owner, from which GetAdaptiveThreshold derives the
 * threshold.
 */
#include "Core/che/lstm_autoencoder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <new>
#include <random>
#include <string>

namespace Kestrune::CHE {
namespace {

// Only the latest thousand errors are kept, oldest dropped first, so the mean, deviation and
// threshold describe recent behaviour only.
constexpr std::size_t kErrorHistoryLimit = 1000;
constexpr std::size_t kMaxBatchSequences = 100;
// The bound handed to Clip for each layer's accumulated gradients before the update.
constexpr double kGradientClip = 5.0;

// An empty stop function means training is never stopped.
bool Stopped(const std::function<bool()>& stop) { return stop && stop(); }

}  // namespace

LSTMAutoencoder::LSTMAutoencoder(const LSTMConfig& config, const LSTMSeedSource& seed_source)
    : config_(config),
      dense_width_(DenseWidth(config)),
      optimizer_(config.learning_rate),
      statistics_owner_(this) {
  // The layers always get a non-empty source: an empty one from the caller is replaced by
  // RandomDeviceSeedSource().
  const LSTMSeedSource seeds = seed_source ? seed_source : RandomDeviceSeedSource();
  for (const LSTMLayerShape& shape : EncoderShapes(config_)) {
    encoder_layers.push_back(
        std::make_unique<LSTMLayer>(shape.input, shape.hidden, config_.dropout, seeds));
  }
  // Negative sizes in the configuration read as 0, giving empty dense layers rather than a huge
  // unsigned size; encoder dense has latent rows of width, decoder dense the reverse.
  const auto latent = static_cast<std::size_t>(std::max(config_.latent_size, 0));
  const auto width = static_cast<std::size_t>(std::max(dense_width_, 0));
  encoder_dense.assign(latent, Vector(width, 0.0));
  encoder_dense_bias.assign(latent, 0.0);
  decoder_dense.assign(width, Vector(latent, 0.0));
  decoder_dense_bias.assign(width, 0.0);
  for (const LSTMLayerShape& shape : DecoderShapes(config_)) {
    decoder_layers.push_back(
        std::make_unique<LSTMLayer>(shape.input, shape.hidden, config_.dropout, seeds));
  }
  InitializeWeights();
}

void LSTMAutoencoder::InitializeWeights() {
  // A fixed seed gives every model the same dense weights; the order of the four loops decides
  // which draw each weight gets, so reordering them changes the values.
  std::mt19937 generator(42);
  std::normal_distribution<double> normal(0.0, 0.1);
  for (auto& row : encoder_dense)
    for (double& v : row) v = normal(generator);
  for (double& v : encoder_dense_bias) v = normal(generator);
  for (auto& row : decoder_dense)
    for (double& v : row) v = normal(generator);
  for (double& v : decoder_dense_bias) v = normal(generator);
  for (auto& layer : encoder_layers) layer->cell->InitializeWeights();
  for (auto& layer : decoder_layers) layer->cell->InitializeWeights();
}

// Each output is tanh of its bias plus the row's dot product with x, over the columns both have;
// bias needs at least as many entries as weights has rows.
Vector LSTMAutoencoder::DenseForward(const Matrix& weights, const Vector& bias, const Vector& x) {
  Vector out(weights.size(), 0.0);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    double sum = bias[i];
    const std::size_t n = std::min(weights[i].size(), x.size());
    for (std::size_t j = 0; j < n; ++j) sum += weights[i][j] * x[j];
    out[i] = std::tanh(sum);
  }
  return out;
}

Vector LSTMAutoencoder::Encode(const std::vector<Vector>& sequence, bool training) {
  std::lock_guard<std::mutex> lock(model_mutex_);
  // Only a training pass starts from cleared cell state; an inference pass runs on whatever state
  // the cells hold.
  if (training) {
    for (auto& layer : encoder_layers) layer->cell->ResetState();
  }
  std::vector<Vector> s = sequence;
  for (auto& layer : encoder_layers) s = layer->Forward(s, training);
  // An empty sequence gives an all-zero latent vector of latent size.
  if (s.empty()) return Vector(encoder_dense.size(), 0.0);
  // Only the last step's output reaches the latent vector.
  return DenseForward(encoder_dense, encoder_dense_bias, s.back());
}

std::vector<Vector> LSTMAutoencoder::Decode(const Vector& latent, bool training) {
  std::lock_guard<std::mutex> lock(model_mutex_);
  if (training) {
    for (auto& layer : decoder_layers) layer->cell->ResetState();
  }
  const Vector v = DenseForward(decoder_dense, decoder_dense_bias, latent);
  // The one dense output is repeated sequence_length times (none when negative), so the
  // reconstruction has that length whatever the input's length.
  std::vector<Vector> s(static_cast<std::size_t>(std::max(config_.sequence_length, 0)), v);
  for (auto& layer : decoder_layers) s = layer->Forward(s, training);
  return s;
}

// Mean square over the overlap only: a of 2 steps of 3 values against b of 3 steps of 2 compares 2
// × 2 = 4 terms; no overlap gives 0 instead of dividing by zero.
double LSTMAutoencoder::CalculateMSE(const std::vector<Vector>& a, const std::vector<Vector>& b) {
  double sum = 0.0;
  std::size_t terms = 0;
  const std::size_t steps = std::min(a.size(), b.size());
  for (std::size_t t = 0; t < steps; ++t) {
    const std::size_t n = std::min(a[t].size(), b[t].size());
    for (std::size_t k = 0; k < n; ++k) {
      const double d = a[t][k] - b[t][k];
      sum += d * d;
    }
    terms += n;
  }
  return terms == 0 ? 0.0 : sum / static_cast<double>(terms);
}

double LSTMAutoencoder::CalculateReconstructionError(const std::vector<Vector>& sequence) {
  // Both passes run with training false, so no dropout and no state reset, and each takes the
  // model mutex separately.
  const Vector latent = Encode(sequence, false);
  const std::vector<Vector> recon = Decode(latent, false);
  const double error = CalculateMSE(sequence, recon);
  UpdateErrorStatistics(error);
  return error;
}

void LSTMAutoencoder::UpdateErrorStatistics(double error) {
  // An unreadable sample (NaN or infinite readings) gives no usable error;
  // recorded, it would turn the mean, the deviation and every later
  // threshold into NaN.
  if (!std::isfinite(error)) return;
  LSTMAutoencoder& owner = StatisticsOwner();
  std::lock_guard<std::mutex> lock(owner.statistics_mutex_);
  owner.error_history_.push_back(error);
  while (owner.error_history_.size() > kErrorHistoryLimit) owner.error_history_.pop_front();
  double sum = 0.0;
  for (double e : owner.error_history_) sum += e;
  const double n = static_cast<double>(owner.error_history_.size());
  // Mean and population deviation (divided by n) are recomputed over the whole history on each
  // append: {1, 3} gives mean 2 and deviation 1.
  owner.error_mean_ = sum / n;
  double sq = 0.0;
  for (double e : owner.error_history_) sq += (e - owner.error_mean_) * (e - owner.error_mean_);
  owner.error_std_ = std::sqrt(sq / n);
}

double LSTMAutoencoder::GetAdaptiveThreshold() const {
  std::vector<double> sorted;
  {
    const LSTMAutoencoder& owner = StatisticsOwner();
    std::lock_guard<std::mutex> lock(owner.statistics_mutex_);
    sorted.assign(owner.error_history_.begin(), owner.error_history_.end());
  }
  // With no recorded error the result is 0.1, the initial threshold.
  if (sorted.empty()) return 0.1;
  const double n = static_cast<double>(sorted.size());
  double sum = 0.0;
  for (double e : sorted) sum += e;
  const double mean = sum / n;
  double sq = 0.0;
  for (double e : sorted) sq += (e - mean) * (e - mean);
  const double std_dev = std::sqrt(sq / n);
  // w is training progress, 0 untrained up to 1 at 10000 samples; it is read from this model while
  // the errors come from the statistics owner.
  const double w = std::min(static_cast<double>(samples_trained()) / 10000.0, 1.0);
  // k runs from 4.0 untrained down to 2.5 fully trained.
  const double k = 2.5 + 1.5 * (1.0 - w);
  std::sort(sorted.begin(), sorted.end());
  // Index floor(0.95 × n), clamped to the last: n = 100 picks index 95, n = 20 gives 19 (the
  // largest), n = 1 gives 0.
  const auto index = std::min(sorted.size() - 1, static_cast<std::size_t>(std::floor(0.95 * n)));
  // Example: 5000 samples give w = 0.5 and k = 3.25, so 0.6 × the percentile plus 0.5 × (mean +
  // 3.25 × deviation).
  return (1.0 - w) * 1.2 * sorted[index] + w * (mean + k * std_dev);
}

Vector LSTMAutoencoder::ScoringFeatures(const StateMetrics& m) const {
  // Most features are scaled and capped at 1, but cpu, gpu, memory and fan speed are only scaled,
  // and none is clamped from below.
  Vector f = {
      m.cpu_usage / 100.0,
      m.gpu_usage / 100.0,
      m.memory_usage / 100.0,
      std::min(m.disk_io_rate / 10000.0, 1.0),
      std::min(m.network_io_rate / 10000.0, 1.0),
      std::min(m.cpu_temperature / 120.0, 1.0),
      std::min(m.gpu_temperature / 120.0, 1.0),
      m.fan_speed / 5000.0,
      std::min(m.power_watts / 500.0, 1.0),
      std::min(static_cast<double>(m.process_count) / 500.0, 1.0),
      std::min(static_cast<double>(m.aux_count_1) / 10000.0, 1.0),
      std::min(static_cast<double>(m.aux_count_2) / 100000.0, 1.0),
      std::min(m.aux_value_1 / 10000.0, 1.0),
      std::min(m.aux_value_2 / 100000.0, 1.0),
  };
  const auto size = static_cast<std::size_t>(std::max(config_.input_size, 0));
  // Padding only: with input_size under 14 all fourteen features remain.
  if (f.size() < size) f.resize(size, 0.0);
  return f;
}

double LSTMAutoencoder::Predict(const StateMetrics& metrics) {
  // Scored as a one-step sequence; its error is recorded like any other.
  return CalculateReconstructionError({ScoringFeatures(metrics)});
}

std::int32_t LSTMAutoencoder::Train(const std::vector<std::vector<Vector>>& sequences,
                                    const std::function<bool()>& stop) {
  return Train(sequences, sequences.size(), stop);
}

std::int32_t LSTMAutoencoder::Train(const std::vector<std::vector<Vector>>& sequences,
                                    std::size_t total, const std::function<bool()>& stop) {
  const std::size_t n = sequences.size();
  const auto batch_size = static_cast<std::size_t>(std::max(config_.batch_size, 1));
  std::int32_t applied = 0;
  for (std::int32_t epoch = 0; epoch < config_.epochs; ++epoch) {
    try {
      // Each epoch reads at most five batches: batch_size 32 with 100 sequences gives 32, 32, 32
      // and 4; with 500 sequences it stops after 160.
      const std::size_t limit = std::min(5 * batch_size, n);
      for (std::size_t start = 0; start < limit; start += batch_size) {
        try {
          const std::vector<std::vector<Vector>> batch(
              sequences.begin() + static_cast<std::ptrdiff_t>(start),
              sequences.begin() + static_cast<std::ptrdiff_t>(std::min(n, start + batch_size)));
          // A batch_size above kMaxBatchSequences yields batches TrainBatch refuses, so nothing is
          // applied, yet every sequence is still scored below.
          const bool updated = TrainBatch(batch, stop);
          // A stop returns 0 whatever was applied before it and skips the threshold update.
          if (Stopped(stop)) return 0;
          if (updated) ++applied;
          for (const auto& sequence : batch) {
            if (Stopped(stop)) return 0;
            // Each sequence is rescored after the update and that error recorded as well, so each
            // adds two errors per epoch: the training one from TrainBatch and this one.
            CalculateReconstructionError(sequence);
          }
        } catch (const std::exception&) {
          // The batch is abandoned; training goes on with the next one.
        }
      }
      // samples_trained grows by total each epoch even when no batch was applied.
      samples_trained_.fetch_add(static_cast<std::int32_t>(total));
    } catch (const std::exception&) {
      // The rest of this epoch is abandoned without counting its samples.
    }
  }
  // Also reached when epochs is 0 or less, so the threshold is recomputed without any training.
  set_anomaly_threshold(GetAdaptiveThreshold());
  return applied;
}

bool LSTMAutoencoder::TrainBatch(const std::vector<std::vector<Vector>>& batch,
                                 const std::function<bool()>& stop) {
  if (batch.size() > kMaxBatchSequences || batch.empty()) return false;
  // Dense gradients are divided by the number of sequences, making the step a batch average.
  const double count = static_cast<double>(batch.size());
  const auto latent_size = static_cast<std::size_t>(std::max(config_.latent_size, 0));
  const auto width = static_cast<std::size_t>(std::max(dense_width_, 0));
  LSTMBatchGradients grads;
  auto reset_all = [this] {
    for (auto& layer : encoder_layers) layer->cell->ResetState();
    for (auto& layer : decoder_layers) layer->cell->ResetState();
  };
  // A stopped batch leaves no step records behind.
  auto stopped = [&] {
    if (!Stopped(stop)) return false;
    reset_all();
    return true;
  };
  try {
    if (!batch.front().empty()) {
      grads.encoder_dense.assign(latent_size, Vector(width, 0.0));
      grads.decoder_dense.assign(width, Vector(latent_size, 0.0));
      grads.encoder_dense_bias.assign(latent_size, 0.0);
      grads.decoder_dense_bias.assign(width, 0.0);
    }
    for (const auto& x : batch) {
      // One empty sequence fails the whole batch; no update of it is applied.
      if (Stopped(stop) || x.empty()) {
        reset_all();
        return false;
      }
      // Besides before every sequence, the stop is checked after the forward
      // passes and at every step of the backward ones, so that a stop never
      // waits for a whole sequence.
      const Vector latent = Encode(x, true);
      const std::vector<Vector> recon = Decode(latent, true);
      if (stopped()) return false;
      const double error = CalculateMSE(x, recon);

      // The derivative of each squared difference, 2 × (recon − x); reconstruction steps or values
      // with no matching input get 0.
      std::vector<Vector> d_recon(recon.size());
      for (std::size_t t = 0; t < recon.size(); ++t) {
        d_recon[t].assign(recon[t].size(), 0.0);
        for (std::size_t k = 0; k < recon[t].size(); ++k) {
          if (t < x.size() && k < x[t].size()) d_recon[t][k] = 2.0 * (recon[t][k] - x[t][k]);
        }
      }
      // Each layer hands the layer below the input gradient of every step.
      std::vector<Vector> current = d_recon;
      for (auto it = decoder_layers.rbegin(); it != decoder_layers.rend(); ++it) {
        (*it)->Backward(current, stop);
        current = (*it)->InputGradients();
        if (stopped()) return false;
      }
      Vector d_latent(latent_size, 0.0);
      // Row k of the decoder dense gradient sums d_recon at index k over all steps and multiplies
      // that by each latent value, averaged over the batch; d_latent gathers the same sums
      // weighted by the current decoder weights, not averaged.
      for (std::size_t k = 0; k < grads.decoder_dense.size(); ++k) {
        double row_sum = 0.0;
        for (const Vector& step : d_recon) {
          if (k < step.size()) row_sum += step[k];
        }
        for (std::size_t l = 0; l < grads.decoder_dense[k].size() && l < latent.size(); ++l) {
          grads.decoder_dense[k][l] += row_sum * latent[l] / count;
          double back = 0.0;
          for (const Vector& step : d_recon) {
            if (k < step.size()) back += decoder_dense[k][l] * step[k];
          }
          d_latent[l] += back;
        }
        grads.decoder_dense_bias[k] += row_sum / count;
      }
      // The encoder dense gradient uses the last input step; x is non-empty here because empty
      // sequences returned above.
      const Vector& last_input = x.back();
      for (std::size_t j = 0; j < grads.encoder_dense.size(); ++j) {
        const std::size_t n = std::min(grads.encoder_dense[j].size(), last_input.size());
        for (std::size_t k = 0; k < n; ++k) {
          grads.encoder_dense[j][k] += d_latent[j] * last_input[k] / count;
        }
        grads.encoder_dense_bias[j] += d_latent[j] / count;
      }
      // The gradient enters the encoder only at the last step, matching Encode, which passes only
      // that step's output on; earlier steps get zeros.
      current.assign(x.size(), Vector(latent_size, 0.0));
      current.back() = d_latent;
      for (auto it = encoder_layers.rbegin(); it != encoder_layers.rend(); ++it) {
        (*it)->Backward(current, stop);
        current = (*it)->InputGradients();
        if (stopped()) return false;
      }
      // The recorded error is the training-pass one, with dropout active.
      UpdateErrorStatistics(error);
      reset_all();
    }
  } catch (...) {
    // Any exception, not just std::exception, fails the batch with no update applied.
    reset_all();
    return false;
  }

  for (const auto& layer : decoder_layers) {
    // Copied and clipped in list order, so index k in the update below pairs with layer k.
    grads.decoder_layers.push_back(layer->accumulated_gradients);
    grads.decoder_layers.back().Clip(kGradientClip);
  }
  for (const auto& layer : encoder_layers) {
    grads.encoder_layers.push_back(layer->accumulated_gradients);
    grads.encoder_layers.back().Clip(kGradientClip);
  }
  // The hook sees the clipped gradients even when the stop checked next discards them.
  if (before_update_hook) before_update_hook(grads);
  if (Stopped(stop)) return false;

  // The whole optimiser step holds model_mutex_, so an Encode or Decode elsewhere sees the weights
  // either before or after it.
  std::unique_lock<std::mutex> lock(model_mutex_);
  try {
    // Each parameter goes to the optimiser under its own name: one per dense matrix, bias and cell
    // layer.
    optimizer_.UpdateWeights("encoder_dense", encoder_dense, grads.encoder_dense);
    optimizer_.UpdateBias("encoder_dense_bias", encoder_dense_bias, grads.encoder_dense_bias);
    optimizer_.UpdateWeights("decoder_dense", decoder_dense, grads.decoder_dense);
    optimizer_.UpdateBias("decoder_dense_bias", decoder_dense_bias, grads.decoder_dense_bias);
    for (std::size_t k = 0; k < decoder_layers.size(); ++k) {
      // A layer without a cell is skipped; its gradients still sit at index k, so the pairing
      // holds.
      if (!decoder_layers[k]->cell) continue;
      decoder_layers[k]->cell->ApplyGradients(grads.decoder_layers[k], optimizer_,
                                              "decoder_layer_" + std::to_string(k));
    }
    for (std::size_t k = 0; k < encoder_layers.size(); ++k) {
      if (!encoder_layers[k]->cell) continue;
      encoder_layers[k]->cell->ApplyGradients(grads.encoder_layers[k], optimizer_,
                                              "encoder_layer_" + std::to_string(k));
    }
  } catch (...) {
    // The remaining updates of this batch are skipped.
  }
  lock.unlock();
  if (after_update_hook) after_update_hook();
  // True even after an update failed part-way; the updates before the failure stay applied.
  return true;
}

void LSTMAutoencoder::ShareStatisticsWith(LSTMAutoencoder& owner) {
  // Points at the given model's own owner, so chains collapse: sharing with a model that already
  // shares with a third routes straight to that third.
  statistics_owner_ = &owner.StatisticsOwner();
}

double LSTMAutoencoder::anomaly_threshold() const {
  const LSTMAutoencoder& owner = StatisticsOwner();
  std::lock_guard<std::mutex> lock(owner.statistics_mutex_);
  return owner.anomaly_threshold_;
}

void LSTMAutoencoder::set_anomaly_threshold(double threshold) {
  LSTMAutoencoder& owner = StatisticsOwner();
  std::lock_guard<std::mutex> lock(owner.statistics_mutex_);
  owner.anomaly_threshold_ = threshold;
}

double LSTMAutoencoder::error_mean() const {
  const LSTMAutoencoder& owner = StatisticsOwner();
  std::lock_guard<std::mutex> lock(owner.statistics_mutex_);
  return owner.error_mean_;
}

double LSTMAutoencoder::error_std() const {
  const LSTMAutoencoder& owner = StatisticsOwner();
  std::lock_guard<std::mutex> lock(owner.statistics_mutex_);
  return owner.error_std_;
}

void LSTMAutoencoder::SetErrorMoments(double mean, double std_dev) {
  LSTMAutoencoder& owner = StatisticsOwner();
  std::lock_guard<std::mutex> lock(owner.statistics_mutex_);
  // Only the moments change; the next recorded error recomputes them from the history and
  // overwrites these.
  owner.error_mean_ = mean;
  owner.error_std_ = std_dev;
}

std::deque<double> LSTMAutoencoder::ErrorHistory() const {
  const LSTMAutoencoder& owner = StatisticsOwner();
  std::lock_guard<std::mutex> lock(owner.statistics_mutex_);
  return owner.error_history_;
}

}  // namespace Kestrune::CHE
