/*
 * Adam updates for matrices and vectors. Each public call checks shapes, advances the shared step
 * and recomputes the bias corrections β^step. It then applies Update element by element to moments
 * kept under the key; these are created as zeros on first use or after a shape change.
 */
#include "Core/che/adam_optimizer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace Kestrune::CHE {

AdamOptimizer::AdamOptimizer(double learning_rate) : learning_rate_(learning_rate) {}

// The bias corrections must already hold this step's values. On a first step with g = 0.1, m =
// 0.01 and v = 1e-5 correct to 0.1 and 0.01, so the return is about the learning rate whatever g's
// size.
double AdamOptimizer::Update(double& m, double& v, double g) const {
  m = (1.0 - beta1_) * g + beta1_ * m;
  v = (1.0 - beta2_) * g * g + beta2_ * v;
  return learning_rate_ * (m / (1.0 - bias_correction1_)) /
         (std::sqrt(v / (1.0 - bias_correction2_)) + epsilon_);
}

void AdamOptimizer::UpdateWeights(const std::string& key, Matrix& weights, const Matrix& gradient) {
  if (weights.empty() || gradient.empty() || weights.size() != gradient.size()) return;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (gradient[i].size() != weights[i].size()) return;
  }
  ++step_;
  const std::size_t cols = weights.front().size();
  auto m_it = matrix_m_.find(key);
  const bool reshape = m_it == matrix_m_.end() ||
                       (!weights.front().empty() &&
                        (m_it->second.size() != weights.size() ||
                         m_it->second.empty() || m_it->second.front().size() != cols));
  if (reshape) {
    matrix_m_[key] = Matrix(weights.size(), Vector(cols, 0.0));
    matrix_v_[key] = Matrix(weights.size(), Vector(cols, 0.0));
  }
  Matrix& m = matrix_m_[key];
  Matrix& v = matrix_v_[key];
  if (m.size() != weights.size() || v.size() != weights.size()) return;
  // The step is shared by every key, so a key first updated at step 3 divides by 1 - 0.9^3, not 1
  // - 0.9.
  bias_correction1_ = std::pow(beta1_, static_cast<double>(step_));
  bias_correction2_ = std::pow(beta2_, static_cast<double>(step_));
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const std::size_t n =
        std::min({m[i].size(), v[i].size(), gradient[i].size(), weights[i].size()});
    for (std::size_t j = 0; j < n; ++j) weights[i][j] -= Update(m[i][j], v[i][j], gradient[i][j]);
  }
}

void AdamOptimizer::UpdateBias(const std::string& key, Vector& bias, const Vector& gradient) {
  if (bias.empty() || gradient.empty() || bias.size() != gradient.size()) return;
  ++step_;
  auto m_it = vector_m_.find(key);
  if (m_it == vector_m_.end() || m_it->second.size() != bias.size()) {
    vector_m_[key] = Vector(bias.size(), 0.0);
    vector_v_[key] = Vector(bias.size(), 0.0);
  }
  Vector& m = vector_m_[key];
  Vector& v = vector_v_[key];
  bias_correction1_ = std::pow(beta1_, static_cast<double>(step_));
  bias_correction2_ = std::pow(beta2_, static_cast<double>(step_));
  for (std::size_t j = 0; j < bias.size(); ++j) bias[j] -= Update(m[j], v[j], gradient[j]);
}

}  // namespace Kestrune::CHE
