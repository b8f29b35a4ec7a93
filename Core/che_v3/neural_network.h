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

  // Sizes the four weight members and draws them from two normal
  // distributions seeded by the operating system's random device; the
  // biases are 0.01 times a draw, small but not zero.
  void InitializeWeights();
  // Reads an older-format weight file (see network_file.h). true when the
  // file holds all its bytes and repeats this record's three sizes; the
  // record is unchanged otherwise.
  bool LoadWeights(const std::string& path);
};

}  // namespace Kestrune::CHE
