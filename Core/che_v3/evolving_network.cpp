/*
 * Drives the growable network through prediction, training, growth and loading. Predict and Train
 * cut or pad their vectors to 20 inputs and 5 outputs; a training step predicts, records the
 * error, lets GrowAndPrune add or remove structure, then runs a fresh forward pass and
 * BackPropagate. Error and sample counters are atomics read from other threads, while structural
 * changes take the base class's mutex. Growth stays off until the warm-up prediction count is
 * passed, and growth and pruning are throttled by steady-clock nanoseconds. LoadWeights picks a
 * loader by the file's version value.
 */
#include "Core/che_v3/evolving_network.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "Core/che_v3/network_file.h"
#include "Core/che_v3/network_log.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/che_v3/neural_network.h"
#include "Core/platform/base/file_system.h"

namespace Kestrune::CHE::V3 {
namespace {

constexpr double kLearningRate = 0.01;
constexpr double kWeightLimit = 5.0;
constexpr std::uint64_t kSnapshotPeriod = 200;
constexpr std::uint64_t kTrainingLogPeriod = 100;
// Errors are kept as whole millionths: an error of 0.0123 adds 12300.
constexpr double kErrorScale = 1000000.0;
constexpr std::int64_t kNanosPerMilli = 1000000;
// A file version value of 20 marks the older layout that LoadWeights migrates.
constexpr std::int32_t kOlderFormatHeader = 20;

// Cuts or pads with zeros: three values sized to 5 give {a, b, c, 0, 0}.
std::vector<double> Sized(const std::vector<double>& values, std::size_t size) {
  std::vector<double> out(values.begin(), values.begin() + std::min(values.size(), size));
  out.resize(size, 0.0);
  return out;
}

// Counts that run for the life of the service stop at the top of their
// range instead of wrapping.
void SaturatingAtomicIncrement(std::atomic<std::int32_t>& value) {
  if (value.load() < std::numeric_limits<std::int32_t>::max()) ++value;
}

double ClampWeight(double weight) { return std::min(std::max(weight, -kWeightLimit), kWeightLimit); }

}  // namespace

EvolvingNeuralNetwork::EvolvingNeuralNetwork(const kestrune::platform::Clock& clock)
    : NeuroplasticNetwork("CHE_Evolved", clock) {
  // A new network therefore already holds the migrated structure before any weights are loaded.
  InitializeFromV2();
}

void EvolvingNeuralNetwork::InitializeFromV2() {
  // The migration is built outside the lock; only the swap holds the mutex, so other threads see
  // either the old structure or the new one.
  NeuralNetwork v2;
  v2.InitializeWeights();
  std::unique_ptr<NeuroplasticNetwork> migrated = NeuralMigration::MigrateFromV2(v2);
  std::lock_guard lock(mutex);
  ClearStructure();
  TakeOverStructure(*migrated);
}

std::vector<double> EvolvingNeuralNetwork::Predict(const std::vector<double>& input) {
  try {
    std::vector<double> out = Sized(ForwardPass(Sized(input, kInputSize)), kOutputSize);
    // Its new value decides warm-up and snapshots.
    const std::uint64_t n = ++predictionCount;
    SaturatingAtomicIncrement(predictionsSinceGrowth);
    bool inactive = false;
    // With warmupPredictions 1000, growth switches on at prediction 1001; the compare-exchange
    // lets only one call flip the flag and log.
    if (n > warmupPredictions && growthActive.compare_exchange_strong(inactive, true)) {
      LogNetwork(LogLevel::INFO,
                 fmt::format("[EVOLUTION] Growth capability activated after warmup ({} "
                             "predictions)",
                             n));
    }
    // A snapshot every 200 predictions, training steps included, since each step predicts.
    if (n % kSnapshotPeriod == 0) EmitEvolutionSnapshot("predict", n);
    return out;
  } catch (const std::exception& e) {
    LogNetwork(LogLevel::ERROR, fmt::format("[EVOLUTION] Predict failed: {}", e.what()));
    // An empty result signals failure to the caller; nothing is rethrown.
    return {};
  }
}

void EvolvingNeuralNetwork::Train(const std::vector<double>& input,
                                  const std::vector<double>& target, double /*learning_rate*/) {
  try {
    // The learning_rate argument is ignored; exceptions are logged, not rethrown.
    TrainStep(Sized(input, kInputSize), Sized(target, kOutputSize));
  } catch (const std::exception& e) {
    LogNetwork(LogLevel::ERROR, fmt::format("[EVOLUTION] Train failed: {}", e.what()));
  }
}

void EvolvingNeuralNetwork::TrainStep(const std::vector<double>& input,
                                      const std::vector<double>& target) {
  const std::int64_t now = SteadyNanos();
  // Predict counts this step as a prediction too, and may switch growth on.
  const std::vector<double> out = Sized(Predict(input), kOutputSize);
  double sum = 0.0;
  for (std::size_t k = 0; k < kOutputSize; ++k) sum += (target[k] - out[k]) * (target[k] - out[k]);
  // Root mean square over five outputs: each off by 0.1 gives sum 0.05, mean 0.01, error 0.1.
  const double error = std::sqrt(sum / static_cast<double>(kOutputSize));

  cumulativeError.fetch_add(error);
  // A non-finite error (from extreme inputs) adds nothing to the integer
  // sums; a huge finite one is held at the top of the u64 range.
  const double scaled = std::round(std::max(error, 0.0) * kErrorScale);
  if (std::isfinite(scaled)) {
    constexpr double kTop = 18446744073709549568.0;  // largest double below 2^64
    const auto micros = static_cast<std::uint64_t>(std::min(scaled, kTop));
    errorSumMicros += micros;
    // Raises maxErrorMicros only when this error is larger; a failed weak exchange reloads seen
    // and retries while the new value still exceeds it.
    std::uint64_t seen = maxErrorMicros.load();
    while (micros > seen && !maxErrorMicros.compare_exchange_weak(seen, micros)) {
    }
  }
  SaturatingAtomicIncrement(samplesSinceGrowth);
  // Growth sees the count including this step.
  if (growthAllowed) GrowAndPrune(samplesSinceGrowth.load(), now);

  // A second forward pass runs on the structure as growth and pruning left it, and its output
  // feeds back-propagation.
  const std::vector<double> out2 = ForwardPass(input);
  BackPropagate(out2, target);

  const std::uint64_t cycles = ++trainingCycles;
  if (cycles % kTrainingLogPeriod == 0) {
    LogNetwork(LogLevel::DEBUG,
               fmt::format("[EVOLUTION] Neural network trained cycles={} cumulative_error={:g}",
                           cycles, cumulativeError.load()));
  }
}

void EvolvingNeuralNetwork::GrowAndPrune(std::int32_t samples, std::int64_t now) {
  // Before warm-up ends neither growth nor pruning runs.
  if (!growthActive.load()) return;
  // With the default of 10, at least 11 steps since the last growth are needed.
  if (samples > minSamplesBeforeGrowth) {
    const double mean = cumulativeError.load() / static_cast<double>(samples);
    if (mean > growthErrorThreshold) {
      // Cooldown and prune interval are milliseconds turned into steady-clock nanoseconds;
      // lastGrowthTime 0 means no growth yet, so no cooldown applies.
      const auto cooldown = static_cast<std::int64_t>(growthCooldownMs) * kNanosPerMilli;
      if (lastGrowthTime != 0 && now - lastGrowthTime < cooldown) {
        ++growthChecks;
        ++cooldownSkips;
      } else {
        const std::size_t before = NeuronCount();
        Neurogenesis(mean, 1);
        const std::size_t after = NeuronCount();
        ++growthChecks;
        // Only an actual rise in neurons counts as growth and resets the counters, error sum and
        // cooldown start; otherwise a later step may try again at once.
        if (after > before) {
          ++growthEvents;
          predictionsSinceGrowth = 0;
          samplesSinceGrowth = 0;
          cumulativeError = 0.0;
          lastGrowthTime = now;
        }
      }
    }
  }
  const auto interval = static_cast<std::int64_t>(pruneIntervalMs) * kNanosPerMilli;
  // The first call prunes at once, since lastPruneTime starts at 0; neuron pruning only runs above
  // the baseline count.
  if (lastPruneTime == 0 || now - lastPruneTime >= interval) {
    SynapticPruning();
    if (NeuronCount() > baselineNeurons) NeuronalPruning();
    lastPruneTime = now;
  }
}

void EvolvingNeuralNetwork::BackPropagate(const std::vector<double>& output,
                                          const std::vector<double>& target) {
  std::lock_guard lock(mutex);
  // Without input, hidden and output layers no weight changes.
  if (layers.size() < 3) return;
  const std::vector<std::string>& inputs = layers[0];
  const std::vector<std::string>& hidden = layers[1];
  const std::vector<std::string>& outputs = layers[2];
  const auto activation = [this](const std::string& id) {
    const Neuron* neuron = neurons.Find(id);
    return neuron != nullptr ? neuron->activation : 0.0;
  };

  // Deltas only where there is a target: at most five, however many
  // output neurons the network holds. The sigmoid derivative serves every
  // output, whatever its activation type.
  std::vector<double> output_delta(std::min({output.size(), target.size(), kOutputSize}));
  for (std::size_t k = 0; k < output_delta.size(); ++k) {
    // Target 1 and output 0.8 give 0.2 × 0.8 × 0.2 = 0.032, moving each weight by 0.01 × 0.032 ×
    // the hidden activation.
    output_delta[k] = (target[k] - output[k]) * output[k] * (1.0 - output[k]);
  }
  std::uint64_t updates = 0;
  for (std::size_t k = 0; k < outputs.size() && k < output_delta.size(); ++k) {
    for (const std::string& h : hidden) {
      // A hidden-output pair with no synapse is skipped and not counted.
      if (Synapse* synapse = FindPairSynapse(h, outputs[k])) {
        synapse->weight =
            ClampWeight(synapse->weight + kLearningRate * output_delta[k] * activation(h));
        ++updates;
      }
    }
    if (Neuron* neuron = neurons.Find(outputs[k])) {
      neuron->bias += kLearningRate * output_delta[k];
    }
  }
  // Hidden deltas read the output weights already updated above, not the values the forward pass
  // used.
  std::vector<double> hidden_delta(hidden.size(), 0.0);
  for (std::size_t i = 0; i < hidden.size(); ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < outputs.size() && j < output_delta.size(); ++j) {
      if (const Synapse* synapse = FindPairSynapse(hidden[i], outputs[j])) {
        sum += output_delta[j] * synapse->weight;
      }
    }
    const double a = activation(hidden[i]);
    // Same derivative form: an activation of 0.5 passes on a quarter of its summed delta.
    hidden_delta[i] = a * sum * (1.0 - a);
  }
  for (std::size_t i = 0; i < hidden.size(); ++i) {
    for (const std::string& x : inputs) {
      if (Synapse* synapse = FindPairSynapse(x, hidden[i])) {
        synapse->weight =
            ClampWeight(synapse->weight + kLearningRate * hidden_delta[i] * activation(x));
        ++updates;
      }
    }
    if (Neuron* neuron = neurons.Find(hidden[i])) {
      neuron->bias += kLearningRate * hidden_delta[i];
    }
  }
  if (updates > 0) reinforcementUpdates += updates;
  // After every step the stepMark and useCount of all synapses are zeroed.
  for (const auto& entry : synapses) {
    entry.value->stepMark = 0;
    entry.value->useCount = 0;
  }
}

void EvolvingNeuralNetwork::PrintEvolutionStats() {
  try {
    // Sizes are copied under the mutex and logged after it is released, so logging never holds the
    // lock.
    std::size_t neuron_count = 0;
    std::size_t synapse_count = 0;
    {
      std::lock_guard lock(mutex);
      neuron_count = neurons.size();
      synapse_count = synapses.size();
    }
    LogNetwork(LogLevel::DEBUG, "\n=== Evolution Statistics ===");
    LogNetwork(LogLevel::DEBUG, "Original v2: 45 neurons, 500 synapses");
    LogNetwork(LogLevel::DEBUG,
               fmt::format("Current v3: {} neurons, {} synapses", neuron_count, synapse_count));
    // 45 and 500 are the reference counts printed above; 54 neurons give +9 neurons and +20%.
    if (neuron_count > 45 || synapse_count > 500) {
      const auto grown_neurons =
          static_cast<std::int32_t>(static_cast<std::int64_t>(neuron_count) - 45);
      // Either difference is negative when only the other count passed its reference.
      const auto grown_synapses =
          static_cast<std::int32_t>(static_cast<std::int64_t>(synapse_count) - 500);
      const double percent = (static_cast<double>(neuron_count) / 45.0 - 1.0) * 100.0;
      LogNetwork(LogLevel::DEBUG,
                 fmt::format("Growth: +{} neurons (+{:g}%)", grown_neurons, percent));
      LogNetwork(LogLevel::DEBUG, fmt::format("        +{} synapses", grown_synapses));
    } else {
      LogNetwork(LogLevel::DEBUG, "Network has not evolved yet (still warming up)");
    }
    LogNetwork(LogLevel::DEBUG,
               fmt::format("Growth enabled: {}", growthActive.load() ? "YES" : "NO"));
    LogNetwork(LogLevel::DEBUG,
               fmt::format("Predictions since growth: {}", predictionsSinceGrowth.load()));
  } catch (const std::exception& e) {
    LogNetwork(LogLevel::ERROR,
               fmt::format("[EVOLUTION] PrintEvolutionStats failed: {}", e.what()));
  }
}

bool EvolvingNeuralNetwork::LoadWeights(const std::string& path) {
  try {
    // One byte over the limit is read so an oversized file can be told apart from one exactly at
    // the limit.
    const auto bytes = kestrune::platform::ReadTextFile(path, kMaxNetworkFileBytes + 1);
    if (!bytes) {
      LogNetwork(LogLevel::DEBUG, "[EVOLUTION] No existing weights file found, starting fresh");
      return false;
    }
    const std::int32_t h = NetworkFileVersion(*bytes);
    if (h == kOlderFormatHeader) {
      LogNetwork(LogLevel::DEBUG, "[EVOLUTION] Detected v2 neural network file, migrating to v3...");
      NeuralNetwork v2;
      v2.InitializeWeights();
      // An oversized or unparsable older file falls through to the fresh-network message.
      if (bytes->size() <= kMaxNetworkFileBytes &&
          ParseOlderNetworkFile(*bytes, v2) == OlderNetworkFileParse::kOk) {
        std::unique_ptr<NeuroplasticNetwork> migrated = NeuralMigration::MigrateFromV2(v2);
        {
          std::lock_guard lock(mutex);
          ClearStructure();
          TakeOverStructure(*migrated);
        }
        LogNetwork(LogLevel::DEBUG, "[EVOLUTION] Successfully migrated v2 network to v3!");
        LogNetwork(LogLevel::DEBUG, "[EVOLUTION] Your existing learning has been preserved!");
        SaveToFile(path);  // the result is not used: the network is loaded either way
        LogNetwork(LogLevel::DEBUG, "[EVOLUTION] Saved as v3 format for future loads");
        return true;
      }
      LogNetwork(LogLevel::WARN,
                 "[EVOLUTION] v2 network file could not be read (sizes or length differ); not "
                 "migrated");
    } else if (h == 1 || h == 2) {
      if (LoadFromImage(path, *bytes)) {
        LogNetwork(LogLevel::DEBUG,
                   fmt::format("[EVOLUTION] Loaded existing v3 evolved network (version {})", h));
        return true;
      }
      LogNetwork(LogLevel::WARN,
                 fmt::format("[EVOLUTION] Existing v3 network file present but failed to load "
                             "(version {})",
                             h));
    } else {
      LogNetwork(LogLevel::WARN,
                 fmt::format("[EVOLUTION] Unrecognized network file header value {}; attempting "
                             "v3 load",
                             h));
      if (LoadFromImage(path, *bytes)) {
        LogNetwork(LogLevel::DEBUG, "[EVOLUTION] Loaded network despite unexpected header value");
        return true;
      }
    }
    // Every failed path ends here with false.
    LogNetwork(LogLevel::DEBUG, "[EVOLUTION] Starting with fresh v2-compatible network");
    return false;
  } catch (const std::exception& e) {
    LogNetwork(LogLevel::ERROR, fmt::format("[EVOLUTION] LoadWeights failed: {}", e.what()));
    return false;
  }
}

}  // namespace Kestrune::CHE::V3
