#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::CHE::V3 {

// A neuron's output function. A file may carry any value; values outside
// 0..6 are kept as they are and compute tanh.
enum class ActivationType : std::int32_t {
  SIGMOID = 0,
  TANH = 1,
  RELU = 2,
  LEAKY_RELU = 3,
  ELU = 4,
  SWISH = 5,
  GELU = 6,
};

// f(x) of `type`; any value outside the enumerators computes tanh.
double Activate(ActivationType type, double x);

// One neuron of the growable network, addressed by `id`. The aux members
// are stored and restored only.
//
// Threading: a plain record owned by its network and guarded by its mutex.
struct Neuron {
  std::string id;
  double activation = 0.0;
  double bias = 0.0;
  double auxFactor1 = 1.0;
  double importance = 0.5;
  double auxFactor2 = 1.0;
  std::int32_t age = 0;
  std::int32_t fireCount = 0;
  std::int32_t lastFiredAge = 0;
  bool isProtected = false;
  bool isAdaptive = false;
  ActivationType activationType = ActivationType::SIGMOID;
  std::vector<std::string> incoming;  // ids of the neurons feeding this one
  std::vector<std::string> outgoing;  // ids of the neurons this one feeds
  std::string name;
  std::string auxLabel;
};

}  // namespace Kestrune::CHE::V3
