#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "Core/che/lstm_cell.h"
#include "Core/che/lstm_gradients.h"

namespace Kestrune::CHE {

// One recurrent layer of the autoencoder: a cell run over a sequence, with
// dropout on its outputs in training passes.
//
// Threading: not synchronised; the owning autoencoder serialises its passes.
class LSTMLayer {
 public:
  LSTMLayer(std::int32_t input_size, std::int32_t hidden_size, double dropout,
            const LSTMSeedSource& seed_source);

  // Runs the cell over the sequence from a zero state; one output per step.
  std::vector<Vector> Forward(const std::vector<Vector>& sequence, bool training);
  // Back-propagation through time over the cached steps of the last training
  // pass. Returns the weight and bias gradients summed over the steps and
  // clipped at 5 (also kept in accumulated_gradients); its dx is the sum of
  // the per-step input gradients, which InputGradients() keeps in step order.
  // `stop`, when given, is checked before every step; once it holds, the pass
  // ends early and its result is incomplete (the caller abandons it).
  LSTMGradients Backward(const std::vector<Vector>& output_gradients,
                         const std::function<bool()>& stop = {});
  // The input gradient of every step of the last Backward, oldest first.
  const std::vector<Vector>& InputGradients() const { return input_gradients_; }

  std::int32_t input_size;
  std::int32_t hidden_size;
  double dropout;
  std::unique_ptr<LSTMCell> cell;
  LSTMGradients accumulated_gradients;

 private:
  std::mt19937 dropout_generator_;
  std::vector<Vector> input_gradients_;
};

}  // namespace Kestrune::CHE
