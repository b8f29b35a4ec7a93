#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Core/che/lstm_gradients.h"

namespace Kestrune::CHE {

// Adam with per-parameter moments kept by key. Every update that passes its
// shape checks advances the one shared step counter.
//
// Threading: not synchronised; the owning autoencoder calls it under its
// model mutex.
class AdamOptimizer {
 public:
  explicit AdamOptimizer(double learning_rate);

  // Updates W in place from G; skipped without a step when the shapes differ.
  void UpdateWeights(const std::string& key, Matrix& weights, const Matrix& gradient);
  // Updates w in place from g; skipped without a step when the lengths differ.
  void UpdateBias(const std::string& key, Vector& bias, const Vector& gradient);

  std::int32_t step() const { return step_; }
  double learning_rate() const { return learning_rate_; }

 private:
  double Update(double& m, double& v, double g) const;

  double learning_rate_;
  double beta1_ = 0.9;
  double beta2_ = 0.999;
  double epsilon_ = 1e-8;
  std::int32_t step_ = 0;
  double bias_correction1_ = 0.0;  // β1^step of the update in progress
  double bias_correction2_ = 0.0;  // β2^step of the update in progress
  std::map<std::string, Matrix> matrix_m_;
  std::map<std::string, Matrix> matrix_v_;
  std::map<std::string, Vector> vector_m_;
  std::map<std::string, Vector> vector_v_;
};

}  // namespace Kestrune::CHE
