#include "Core/che_v3/neural_network.h"

namespace Kestrune::CHE {

void NeuralNetwork::InitializeWeights() {
  weightsInputHidden.assign(inputSize, std::vector<double>(hiddenSize, 0.0));
  weightsHiddenOutput.assign(hiddenSize, std::vector<double>(outputSize, 0.0));
  hiddenBias.assign(hiddenSize, 0.0);
  outputBias.assign(outputSize, 0.0);
}

bool NeuralNetwork::LoadWeights(const std::string& /*path*/) { return false; }

}  // namespace Kestrune::CHE
