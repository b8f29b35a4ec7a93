#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/lstm_gradients.h"

namespace Kestrune::CHE {

class AdamOptimizer;

// Supplies the seeds of the random cell weights and dropout generators.
using LSTMSeedSource = std::function<std::uint32_t()>;

// The operating system's non-deterministic random source.
LSTMSeedSource RandomDeviceSeedSource();

// A deterministic source: base, base + 1, base + 2, ... (tests and offline
// evaluation only).
LSTMSeedSource SequentialSeedSource(std::uint32_t base);

// The state of one training step of a cell.
struct LSTMCache {
  Vector input;
  Vector prev_hidden;
  Vector prev_cell;
  Vector input_gate;
  Vector forget_gate;
  Vector output_gate;
  Vector cell_candidate;
  Vector cell_state;
  Vector hidden_state;
};

// One recurrent LSTM cell with the gates input, forget, output and cell.
//
// Threading: the hidden and cell state and the weights have no lock of their
// own; the owning autoencoder serialises the passes that use them. cache_mutex_
// guards cache and is taken by ForwardWithCache (around the append),
// ResetState (around the clear) and Backward (for its whole run).
class LSTMCell {
 public:
  LSTMCell(std::int32_t input_size, std::int32_t hidden_size,
           LSTMSeedSource seed_source = RandomDeviceSeedSource());
  LSTMCell(const LSTMCell&) = delete;
  LSTMCell& operator=(const LSTMCell&) = delete;

  // Fresh normal weights with deviation sqrt(2 / (H + I)); biases a hundredth
  // of such draws. One seed is taken from the seed source per call.
  void InitializeWeights();
  // Zeroes the hidden and cell state and empties the step cache.
  void ResetState();
  // One step without recording; returns the new hidden state. x has I values.
  Vector Forward(const Vector& x);
  // As Forward; with store, also appends the step's LSTMCache record.
  Vector ForwardWithCache(const Vector& x, bool store);
  // Gradients of cached step t given the gradients reaching its hidden output
  // and its cell state (at least H values each). A step outside the cache or a
  // damaged record gives an all-zero record of the cell's shape.
  LSTMGradients Backward(const Vector& dh_next, const Vector& dc_next, std::int32_t t);

  // The twelve optimiser updates of the cell, keys prefix + "_W_input",
  // "_U_input", "_b_input", then forget, output and cell likewise.
  void ApplyGradients(const LSTMGradients& gradients, AdamOptimizer& optimizer,
                      const std::string& prefix);

  std::int32_t input_size() const { return input_size_; }
  std::int32_t hidden_size() const { return hidden_size_; }
  std::size_t CacheSize() const;

  Vector hidden_state;
  Vector cell_state;
  Matrix W_input, W_forget, W_output, W_cell;  // H x I
  Matrix U_input, U_forget, U_output, U_cell;  // H x H
  Vector b_input, b_forget, b_output, b_cell;  // H

  // Guarded by cache_mutex_. Public so training and tests can inspect it.
  std::vector<LSTMCache> cache;

 private:
  struct Gates {
    Vector i, f, o, g;
  };
  Gates Step(const Vector& x);
  LSTMGradients ZeroRecord(std::int32_t input_size) const;

  std::int32_t input_size_;
  std::int32_t hidden_size_;
  LSTMSeedSource seed_source_;
  mutable std::mutex cache_mutex_;
};

}  // namespace Kestrune::CHE
