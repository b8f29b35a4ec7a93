#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::CHE {

// The fixed three-layer network of the older model design. It survives as
// the source of the growable network's first layers and of old weight
// files.
//
// Threading: a plain value; one thread at a time.
struct NeuralNetwork {
  std::uint64_t inputSize = 20;
  std::uint64_t hiddenSize = 20;
  std::uint64_t outputSize = 5;
  std::vector<std::vector<double>> weightsInputHidden;   // inputSize x hiddenSize
  std::vector<std::vector<double>> weightsHiddenOutput;  // hiddenSize x outputSize
  std::vector<double> hiddenBias;
  std::vector<double> outputBias;

  // Sizes the four weight members (the weights stay 0 in this form).
  void InitializeWeights();
  // Reads an older-format weight file; false in this form.
  bool LoadWeights(const std::string& path);
};

}  // namespace Kestrune::CHE
