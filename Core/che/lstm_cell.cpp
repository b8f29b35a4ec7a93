/*
 * Implements one LSTM cell. The cell's weights are drawn once at construction from a seed source.
 * Step computes the four gates from the input and the previous hidden state, then advances the
 * cell and hidden state. ForwardWithCache also records each step's input, gates and states.
 * Backward reads one recorded step by index and returns its weight, bias, previous-state and input
 * gradients; a caller walks the steps from last to first, feeding each result's dh_prev and
 * dc_prev into the next call. ResetState starts a new sequence: it zeroes the state and drops the
 * records Backward indexes.
 */
#include "Core/che/lstm_cell.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <random>
#include <string>

#include "Core/che/adam_optimizer.h"
#include "Core/che/che_log.h"

namespace Kestrune::CHE {
namespace {

// Logistic function mapping any z into (0, 1); its derivative s * (1 - s) is what Backward uses on
// the cached gate values.
double Sigmoid(double z) { return 1.0 / (std::exp(-z) + 1.0); }

Matrix ZeroMatrix(std::int32_t rows, std::int32_t cols) {
  // Negative sizes are clamped to 0, so a bad shape yields empty members instead of a huge size_t
  // allocation.
  return Matrix(static_cast<std::size_t>(std::max(rows, 0)),
                Vector(static_cast<std::size_t>(std::max(cols, 0)), 0.0));
}

Vector ZeroVector(std::int32_t n) { return Vector(static_cast<std::size_t>(std::max(n, 0)), 0.0); }

// b[j] + W[j]·x + U[j]·h
double PreActivation(const Matrix& w, const Matrix& u, const Vector& b, std::size_t j,
                     const Vector& x, const Vector& h) {
  // Row j of W is read for every element of x, so x must not be longer than the input size; h
  // likewise against the U rows.
  double z = b[j];
  const Vector& wr = w[j];
  for (std::size_t k = 0; k < x.size(); ++k) z += wr[k] * x[k];
  const Vector& ur = u[j];
  for (std::size_t m = 0; m < h.size(); ++m) z += ur[m] * h[m];
  return z;
}

}  // namespace

LSTMSeedSource RandomDeviceSeedSource() {
  // A fresh std::random_device is opened on every call, so each seed is an independent draw.
  return [] {
    std::random_device device;
    return static_cast<std::uint32_t>(device());
  };
}

LSTMSeedSource SequentialSeedSource(std::uint32_t base) {
  // The counter and mutex are held by shared_ptr, so every copy of the returned std::function
  // advances the same sequence; the counter wraps at the unsigned 32-bit limit.
  auto next = std::make_shared<std::uint32_t>(base);
  auto mutex = std::make_shared<std::mutex>();
  return [next, mutex] {
    std::lock_guard<std::mutex> lock(*mutex);
    return (*next)++;
  };
}

LSTMCell::LSTMCell(std::int32_t input_size, std::int32_t hidden_size, LSTMSeedSource seed_source)
    : hidden_state(ZeroVector(hidden_size)),
      cell_state(ZeroVector(hidden_size)),
      W_input(ZeroMatrix(hidden_size, input_size)),
      W_forget(ZeroMatrix(hidden_size, input_size)),
      W_output(ZeroMatrix(hidden_size, input_size)),
      W_cell(ZeroMatrix(hidden_size, input_size)),
      U_input(ZeroMatrix(hidden_size, hidden_size)),
      U_forget(ZeroMatrix(hidden_size, hidden_size)),
      U_output(ZeroMatrix(hidden_size, hidden_size)),
      U_cell(ZeroMatrix(hidden_size, hidden_size)),
      b_input(ZeroVector(hidden_size)),
      b_forget(ZeroVector(hidden_size)),
      b_output(ZeroVector(hidden_size)),
      b_cell(ZeroVector(hidden_size)),
      input_size_(input_size),
      hidden_size_(hidden_size),
      seed_source_(seed_source ? std::move(seed_source) : RandomDeviceSeedSource()) {
  // Runs after all members exist, so the seed source and matrix shapes it reads are already set.
  InitializeWeights();
}

void LSTMCell::InitializeWeights() {
  std::mt19937 generator(seed_source_());
  const double rows = static_cast<double>(W_input.size());
  const double cols = W_input.empty() ? 0.0 : static_cast<double>(W_input.front().size());
  const double sigma = (rows + cols) > 0 ? std::sqrt(2.0 / (rows + cols)) : 0.0;
  std::normal_distribution<double> normal(0.0, sigma > 0 ? sigma : 1.0);
  for (Matrix* m : {&W_input, &W_forget, &W_output, &W_cell, &U_input, &U_forget, &U_output,
                    &U_cell}) {
    for (auto& row : *m) {
      for (double& v : row) v = normal(generator);
    }
  }
  for (Vector* b : {&b_input, &b_forget, &b_output, &b_cell}) {
    // Biases start near zero, scaled to a hundredth of the weight draws, and are drawn after all
    // eight matrices from the same generator.
    for (double& v : *b) v = 0.01 * normal(generator);
  }
}

void LSTMCell::ResetState() {
  std::fill(hidden_state.begin(), hidden_state.end(), 0.0);
  std::fill(cell_state.begin(), cell_state.end(), 0.0);
  // Only the cache is locked; the state fills above rely on the owner serialising passes.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache.clear();
}

LSTMCell::Gates LSTMCell::Step(const Vector& x) {
  // H is taken from the live hidden state, not from hidden_size_.
  const std::size_t h_count = hidden_state.size();
  Gates gates{Vector(h_count), Vector(h_count), Vector(h_count), Vector(h_count)};
  // All four gates are computed from the previous hidden_state before either state changes.
  // Updating h inside this loop would mix old and new values across rows.
  for (std::size_t j = 0; j < h_count; ++j) {
    gates.i[j] = Sigmoid(PreActivation(W_input, U_input, b_input, j, x, hidden_state));
    gates.f[j] = Sigmoid(PreActivation(W_forget, U_forget, b_forget, j, x, hidden_state));
    gates.o[j] = Sigmoid(PreActivation(W_output, U_output, b_output, j, x, hidden_state));
    gates.g[j] = std::tanh(PreActivation(W_cell, U_cell, b_cell, j, x, hidden_state));
  }
  // c = i * g + f * c_prev, elementwise; this loop must finish before h is derived from it.
  for (std::size_t j = 0; j < h_count; ++j) {
    cell_state[j] = gates.i[j] * gates.g[j] + gates.f[j] * cell_state[j];
  }
  // h = o * tanh(c) with the new c. Each h therefore stays in (-1, 1).
  for (std::size_t j = 0; j < h_count; ++j) {
    hidden_state[j] = std::tanh(cell_state[j]) * gates.o[j];
  }
  return gates;
}

Vector LSTMCell::Forward(const Vector& x) {
  // The gates are discarded; only the updated hidden state is returned, by copy.
  Step(x);
  return hidden_state;
}

Vector LSTMCell::ForwardWithCache(const Vector& x, bool store) {
  // Without store the step is not recorded, so Backward cannot later reach it.
  if (!store) return Forward(x);
  LSTMCache record;
  record.input = x;
  // The previous states are captured before Step overwrites them; Backward needs c_prev for the
  // forget gradient and h_prev for the U gradients.
  record.prev_hidden = hidden_state;
  record.prev_cell = cell_state;
  Gates gates = Step(x);
  record.input_gate = std::move(gates.i);
  record.forget_gate = std::move(gates.f);
  record.output_gate = std::move(gates.o);
  record.cell_candidate = std::move(gates.g);
  // These are the post-step states, copies taken after Step has updated the members.
  record.cell_state = cell_state;
  record.hidden_state = hidden_state;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    cache.push_back(std::move(record));
  }
  return hidden_state;
}

void LSTMCell::ApplyGradients(const LSTMGradients& g, AdamOptimizer& optimizer,
                              const std::string& prefix) {
  // Each key names one parameter to the optimiser. The twelve calls always run in the same order:
  // W, U, b for input, forget, output, then cell.
  optimizer.UpdateWeights(prefix + "_W_input", W_input, g.dW_input);
  optimizer.UpdateWeights(prefix + "_U_input", U_input, g.dU_input);
  optimizer.UpdateBias(prefix + "_b_input", b_input, g.db_input);
  optimizer.UpdateWeights(prefix + "_W_forget", W_forget, g.dW_forget);
  optimizer.UpdateWeights(prefix + "_U_forget", U_forget, g.dU_forget);
  optimizer.UpdateBias(prefix + "_b_forget", b_forget, g.db_forget);
  optimizer.UpdateWeights(prefix + "_W_output", W_output, g.dW_output);
  optimizer.UpdateWeights(prefix + "_U_output", U_output, g.dU_output);
  optimizer.UpdateBias(prefix + "_b_output", b_output, g.db_output);
  optimizer.UpdateWeights(prefix + "_W_cell", W_cell, g.dW_cell);
  optimizer.UpdateWeights(prefix + "_U_cell", U_cell, g.dU_cell);
  optimizer.UpdateBias(prefix + "_b_cell", b_cell, g.db_cell);
}

std::size_t LSTMCell::CacheSize() const {
  // The mutex is mutable so this const reader can still lock it.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return cache.size();
}

LSTMGradients LSTMCell::ZeroRecord(std::int32_t input_size) const {
  LSTMGradients zero;
  // The record uses the live hidden size H and the given input width; all of its values are 0.
  zero.Initialize(input_size, static_cast<std::int32_t>(hidden_state.size()));
  return zero;
}

LSTMGradients LSTMCell::Backward(const Vector& dh_next, const Vector& dc_next, std::int32_t t) {
  // The lock is held for the whole pass, so the record r below cannot be cleared or moved by
  // ResetState or ForwardWithCache meanwhile.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  const auto weight_cols =
      static_cast<std::int32_t>(W_input.empty() ? 0 : W_input.front().size());
  // An index outside the cache gives zeros shaped by the current weights, so accumulating it in a
  // sum changes nothing.
  if (t < 0 || static_cast<std::size_t>(t) >= cache.size()) return ZeroRecord(weight_cols);

  const LSTMCache& r = cache[static_cast<std::size_t>(t)];
  // An empty input or previous state marks a record that cannot be differentiated; it is logged
  // and answered with zeros rather than read.
  if (r.input.empty() || r.prev_hidden.empty() || r.prev_cell.empty()) {
    LogChe(LogLevel::ERROR, "[LSTM ERROR] Invalid cache at timestep " + std::to_string(t) +
                                " - input size: " + std::to_string(r.input.size()) +
                                ", prev_hidden size: " + std::to_string(r.prev_hidden.size()) +
                                ", prev_cell size: " + std::to_string(r.prev_cell.size()));
    return ZeroRecord(weight_cols);
  }
  const std::size_t h_count = hidden_state.size();
  const std::size_t i_count = r.input.size();
  const auto input_size = static_cast<std::int32_t>(i_count);
  // Every per-unit record must have exactly H entries, because the loops below index them up to H.
  for (const Vector* v : {&r.cell_state, &r.output_gate, &r.input_gate, &r.forget_gate,
                          &r.cell_candidate}) {
    if (v->size() != h_count) return ZeroRecord(input_size);
  }
  // A record from another shape (the cell was resized since) cannot be
  // combined with the current weights without reading past their rows.
  if (r.prev_hidden.size() != h_count || r.prev_cell.size() != h_count ||
      static_cast<std::int32_t>(i_count) != weight_cols) {
    return ZeroRecord(input_size);
  }

  LSTMGradients grads = ZeroRecord(input_size);
  // Only the first H entries of each incoming gradient are used; the callers must pass at least H
  // values.
  Vector dh(dh_next.begin(), dh_next.begin() + static_cast<std::ptrdiff_t>(h_count));
  Vector dc(dc_next.begin(), dc_next.begin() + static_cast<std::ptrdiff_t>(h_count));
  Vector di(h_count), df(h_count), d_o(h_count), dg(h_count);
  for (std::size_t j = 0; j < h_count; ++j) {
    const double i = r.input_gate[j], f = r.forget_gate[j], o = r.output_gate[j];
    const double g = r.cell_candidate[j], c = r.cell_state[j], c_prev = r.prev_cell[j];
    // Worked case for one unit: dh = 1, o = 0.5, c = 0 gives tanh c = 0, so d_o = 0 and dc gains 1
    // * 0.5 * 1 = 0.5.
    const double tc = std::tanh(c);
    d_o[j] = dh[j] * tc * o * (1.0 - o);
    // The total cell gradient combines the gradient carried from the next step with the path
    // through h = o * tanh(c).
    dc[j] = dc[j] + dh[j] * o * (1.0 - tc * tc);
    // df, di and dg are the pre-activation gradients: the c-gradient times the partner term of
    // each product, times the sigmoid or tanh derivative.
    df[j] = dc[j] * c_prev * f * (1.0 - f);
    di[j] = dc[j] * g * i * (1.0 - i);
    dg[j] = dc[j] * i * (1.0 - g * g);
    // The gradient reaching c_prev runs only through the forget gate, since c = i * g + f *
    // c_prev.
    grads.dc_prev[j] = dc[j] * f;
  }
  const Vector& x = r.input;
  const Vector& hp = r.prev_hidden;
  // Each weight gradient is an outer product of a gate's pre-activation gradient with x (for W) or
  // h_prev (for U). Each bias gradient is that gate's gradient itself.
  for (std::size_t j = 0; j < h_count; ++j) {
    for (std::size_t k = 0; k < i_count; ++k) {
      grads.dW_input[j][k] = di[j] * x[k];
      grads.dW_forget[j][k] = df[j] * x[k];
      grads.dW_output[j][k] = d_o[j] * x[k];
      grads.dW_cell[j][k] = dg[j] * x[k];
    }
    for (std::size_t m = 0; m < h_count; ++m) {
      grads.dU_input[j][m] = di[j] * hp[m];
      grads.dU_forget[j][m] = df[j] * hp[m];
      grads.dU_output[j][m] = d_o[j] * hp[m];
      grads.dU_cell[j][m] = dg[j] * hp[m];
    }
    grads.db_input[j] = di[j];
    grads.db_forget[j] = df[j];
    grads.db_output[j] = d_o[j];
    grads.db_cell[j] = dg[j];
  }
  // The gradients back into h_prev and x are the transposed products U^T * d and W^T * d, summed
  // over the four gates and using the current, not yet updated, weights.
  for (std::size_t j = 0; j < h_count; ++j) {
    for (std::size_t m = 0; m < h_count; ++m) {
      grads.dh_prev[m] += U_input[j][m] * di[j] + U_forget[j][m] * df[j] +
                          U_output[j][m] * d_o[j] + U_cell[j][m] * dg[j];
    }
    for (std::size_t k = 0; k < i_count; ++k) {
      grads.dx[k] += W_input[j][k] * di[j] + W_forget[j][k] * df[j] +
                     W_output[j][k] * d_o[j] + W_cell[j][k] * dg[j];
    }
  }
  return grads;
}

}  // namespace Kestrune::CHE
