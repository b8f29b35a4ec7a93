#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che_v3/neuroplastic_network.h"

namespace Kestrune::CHE::V3 {

// The engine-facing wrapper around the growable network, named
// "CHE_Evolved". Construction sets the wrapper's settings and builds the
// first layers from a fresh network of the older design. In this form it
// predicts zeros, learns nothing and loads no file.
//
// Threading: every member may be called from any thread; the base's mutex
// guards the state.
class EvolvingNeuralNetwork : public NeuroplasticNetwork {
 public:
  // Width of the network's output.
  static constexpr std::size_t kOutputSize = 5;

  EvolvingNeuralNetwork();

  // Loads "neural_network.dat"; false in this form.
  bool LoadWeights(const std::string& path);
  std::vector<double> Predict(const std::vector<double>& input);
  void Train(const std::vector<double>& input, const std::vector<double>& target,
             double learning_rate);
  void PrintEvolutionStats();

  // Training steps since the network last grew, and the sum of their errors.
  std::int32_t GetSamplesSinceGrowth() const;
  double GetCumulativeError() const;

  bool evolution_active() const { return evolution_active_; }
  bool growth_enabled() const { return growth_enabled_; }
  std::int32_t warmup_predictions() const { return warmup_predictions_; }
  std::int32_t steps_before_growth_check() const { return steps_before_growth_check_; }

 private:
  // Replaces the layers by those migrated from a fresh 20-20-5 network.
  void InitializeFromV2();

  bool evolution_active_ = true;
  bool growth_enabled_ = false;
  std::int32_t warmup_predictions_ = 1000;
  std::int32_t predictions_ = 0;
  std::int32_t training_steps_ = 0;
  double accumulated_error_ = 0.0;
  std::int32_t steps_before_growth_check_ = 10;
  std::int32_t samples_since_growth_ = 0;
  double cumulative_error_ = 0.0;
};

}  // namespace Kestrune::CHE::V3
