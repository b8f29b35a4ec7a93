#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/che_v3/neuroplastic_network.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::CHE::V3 {

// The growable network as the analysis engine uses it, named
// "CHE_Evolved": 20 values in, 5 out, starting from the 20-20-5 structure
// migrated from a fresh network of the older design. After a warm-up of
// 1000 predictions it may grow a hidden neuron when the mean training error
// since the last growth stays above the growth threshold (at most once per
// cooldown) and prunes at most once per prune interval. Training is one
// back-propagation step with a fixed rate of 0.01 and weights held in
// [-5, 5].
//
// Threading: Predict and Train run on one thread (the engine's worker);
// LoadWeights runs before that thread starts. SaveToFile may run on any
// other thread at the same time (it takes the mutex, see the base), and so
// may PrintEvolutionStats, which reads the table sizes under the mutex and
// logs after releasing it. samplesSinceGrowth, cumulativeError,
// predictionsSinceGrowth, growthActive and the base's counters are atomic
// and may be read from any thread. The other members belong to the
// training thread.
class EvolvingNeuralNetwork : public NeuroplasticNetwork {
 public:
  static constexpr std::size_t kInputSize = 20;
  static constexpr std::size_t kOutputSize = 5;

  explicit EvolvingNeuralNetwork(
      const kestrune::platform::Clock& clock = kestrune::platform::SystemClock());

  // Replaces the structure by a freshly migrated 20-20-5 one. The
  // constructor calls it once.
  void InitializeFromV2();
  // Loads "neural_network.dat" in whichever layout it holds, migrating and
  // rewriting an older-layout file. false leaves the network as it was.
  bool LoadWeights(const std::string& path);
  // Five outputs for `input` (cut or padded with zeros to 20 values); empty
  // only when the prediction failed.
  std::vector<double> Predict(const std::vector<double>& input);
  // One training step towards `target` (its first five values count). The
  // rate is not consulted: the step always uses 0.01.
  void Train(const std::vector<double>& input, const std::vector<double>& target,
             double learning_rate);
  void PrintEvolutionStats();

  // Training steps since the network last grew, and the sum of their
  // errors; safe from any thread.
  std::int32_t GetSamplesSinceGrowth() const { return samplesSinceGrowth.load(); }
  double GetCumulativeError() const { return cumulativeError.load(); }

  bool growthAllowed = true;
  std::atomic<bool> growthActive{false};
  std::uint32_t warmupPredictions = 1000;
  std::atomic<std::int32_t> predictionsSinceGrowth{0};
  std::atomic<std::int32_t> samplesSinceGrowth{0};
  std::atomic<double> cumulativeError{0.0};
  std::int32_t minSamplesBeforeGrowth = 10;

 private:
  void TrainStep(const std::vector<double>& input, const std::vector<double>& target);
  void GrowAndPrune(std::int32_t samples, std::int64_t now);
  // Steps 7 to 12 of a training step, under the mutex.
  void BackPropagate(const std::vector<double>& output, const std::vector<double>& target);
};

}  // namespace Kestrune::CHE::V3
