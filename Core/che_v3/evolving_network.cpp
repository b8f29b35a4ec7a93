#include "Core/che_v3/evolving_network.h"

#include "Core/che_v3/neural_migration.h"
#include "Core/che_v3/neural_network.h"

namespace Kestrune::CHE::V3 {

EvolvingNeuralNetwork::EvolvingNeuralNetwork() : NeuroplasticNetwork("CHE_Evolved") {
  InitializeFromV2();
}

void EvolvingNeuralNetwork::InitializeFromV2() {
  NeuralNetwork v2;
  v2.InitializeWeights();
  // The migrated network has no layers yet; there is nothing to take over.
  auto migrated = NeuralMigration::MigrateFromV2(v2);
  migrated.reset();
}

bool EvolvingNeuralNetwork::LoadWeights(const std::string& /*path*/) { return false; }

std::vector<double> EvolvingNeuralNetwork::Predict(const std::vector<double>& /*input*/) {
  return std::vector<double>(kOutputSize, 0.0);
}

void EvolvingNeuralNetwork::Train(const std::vector<double>& /*input*/,
                                  const std::vector<double>& /*target*/,
                                  double /*learning_rate*/) {}

void EvolvingNeuralNetwork::PrintEvolutionStats() {}

std::int32_t EvolvingNeuralNetwork::GetSamplesSinceGrowth() const {
  std::lock_guard lock(mutex_);
  return samples_since_growth_;
}

double EvolvingNeuralNetwork::GetCumulativeError() const {
  std::lock_guard lock(mutex_);
  return cumulative_error_;
}

}  // namespace Kestrune::CHE::V3
