/*
 * Runs an LSTMCell over a whole sequence. Forward restarts the cell from a zero state and steps it
 * once per element; in training it caches each step and applies dropout to the returned outputs.
 * Backward then walks the cached steps from last to first, carrying the hidden and cell gradients
 * between steps. It sums the weight gradients into accumulated_gradients and keeps each step's
 * input gradient.
 */
#include "Core/che/lstm_layer.h"

#include <cstddef>

namespace Kestrune::CHE {

// The cell is built before dropout_generator_, so it takes the first seed from the source and the
// dropout generator the next one.
LSTMLayer::LSTMLayer(std::int32_t input_size_in, std::int32_t hidden_size_in, double dropout_in,
                     const LSTMSeedSource& seed_source)
    : input_size(input_size_in),
      hidden_size(hidden_size_in),
      dropout(dropout_in),
      cell(std::make_unique<LSTMCell>(input_size_in, hidden_size_in, seed_source)),
      dropout_generator_(seed_source ? seed_source() : RandomDeviceSeedSource()()) {
  accumulated_gradients.Initialize(input_size, hidden_size);
}

std::vector<Vector> LSTMLayer::Forward(const std::vector<Vector>& sequence, bool training) {
  // Every call, training or not, zeroes the state and empties the cache, so Backward only sees the
  // most recent training pass.
  cell->ResetState();
  std::vector<Vector> outputs;
  outputs.reserve(sequence.size());
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (const Vector& x : sequence) {
    if (!training) {
      outputs.push_back(cell->Forward(x));
      continue;
    }
    Vector h = cell->ForwardWithCache(x, true);
    if (dropout > 0) {
      for (double& v : h) {
        const double u = uniform(dropout_generator_);
        // Inverted dropout: a value is zeroed with probability dropout, and survivors are scaled
        // by 1 / (1 - dropout). For example, dropout 0.2 turns 0.8 into 1.0. Only the returned
        // copy changes; the cell's own hidden state is untouched.
        v = dropout > u ? 0.0 : v / (1.0 - dropout);
      }
    }
    outputs.push_back(std::move(h));
  }
  return outputs;
}

LSTMGradients LSTMLayer::Backward(const std::vector<Vector>& output_gradients,
                                  const std::function<bool()>& stop) {
  input_gradients_.clear();
  if (!cell || output_gradients.empty()) {
    LSTMGradients zero;
    zero.Initialize(input_size, hidden_size);
    return zero;
  }
  // Initialize keeps any old values, so Clear is needed to start the sum at zero.
  accumulated_gradients.Initialize(input_size, hidden_size);
  accumulated_gradients.Clear();
  const auto h_count = static_cast<std::size_t>(hidden_size);
  Vector dh(h_count, 0.0), dc(h_count, 0.0);
  Vector dx_sum(static_cast<std::size_t>(input_size), 0.0);
  input_gradients_.assign(output_gradients.size(), Vector(dx_sum.size(), 0.0));
  // Counts down from the last step to 0 without underflowing the unsigned index.
  for (std::size_t step = output_gradients.size(); step-- > 0;) {
    if (stop && stop()) break;
    // The step's output gradient is added to the gradient carried back from the later step;
    // shorter gradient vectors are tolerated.
    for (std::size_t j = 0; j < h_count && j < output_gradients[step].size(); ++j) {
      dh[j] += output_gradients[step][j];
    }
    LSTMGradients g = cell->Backward(dh, dc, static_cast<std::int32_t>(step));
    accumulated_gradients.Add(g);
    for (std::size_t k = 0; k < dx_sum.size() && k < g.dx.size(); ++k) {
      input_gradients_[step][k] = g.dx[k];
      dx_sum[k] += g.dx[k];
    }
    // This step's previous-state gradients become the incoming gradients of the earlier step.
    dh = std::move(g.dh_prev);
    dc = std::move(g.dc_prev);
  }
  accumulated_gradients.Clip(5.0);
  // dx is set after Clip, so the summed input gradient is never clipped.
  accumulated_gradients.dx = std::move(dx_sum);
  return accumulated_gradients;
}

}  // namespace Kestrune::CHE
