/*
 * Gives the older fixed network fresh random weights, or loads saved ones by handing the file's
 * bytes to ParseOlderNetworkFile, which checks them and fills the record.
 */
#include "Core/che_v3/neural_network.h"

#include <cmath>
#include <random>

#include "Core/che_v3/network_file.h"
#include "Core/platform/base/file_system.h"

namespace Kestrune::CHE {

void NeuralNetwork::InitializeWeights() {
  weightsInputHidden.assign(inputSize, std::vector<double>(hiddenSize, 0.0));
  weightsHiddenOutput.assign(hiddenSize, std::vector<double>(outputSize, 0.0));
  hiddenBias.assign(hiddenSize, 0.0);
  outputBias.assign(outputSize, 0.0);

  std::random_device device;
  std::mt19937 random(device());
  // The standard deviation is sqrt(2 / (fan in + fan out)). For 20 and 20 that is sqrt(0.05),
  // about 0.224; for the second distribution, 20 and 5 give sqrt(0.08), about 0.283.
  std::normal_distribution<double> first(
      0.0, std::sqrt(2.0 / static_cast<double>(inputSize + hiddenSize)));
  std::normal_distribution<double> second(
      0.0, std::sqrt(2.0 / static_cast<double>(hiddenSize + outputSize)));
  for (auto& row : weightsInputHidden) {
    for (double& weight : row) weight = first(random);
  }
  for (std::size_t j = 0; j < hiddenSize; ++j) {
    for (double& weight : weightsHiddenOutput[j]) weight = second(random);
    // Hidden biases draw from the first distribution and output biases from the second, each
    // scaled by 0.01.
    hiddenBias[j] = 0.01 * first(random);
  }
  for (double& bias : outputBias) bias = 0.01 * second(random);
}

bool NeuralNetwork::LoadWeights(const std::string& path) {
  const auto bytes = kestrune::platform::ReadTextFile(path, V3::kMaxNetworkFileBytes + 1);
  // A failed read returns false here; a parse that is not kOk also returns false and leaves the
  // record unchanged.
  if (!bytes) return false;
  return V3::ParseOlderNetworkFile(*bytes, *this) == V3::OlderNetworkFileParse::kOk;
}

}  // namespace Kestrune::CHE
