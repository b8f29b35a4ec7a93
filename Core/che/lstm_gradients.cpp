#include "Core/che/lstm_gradients.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace Kestrune::CHE {
namespace {

// Indices 0 to 3 are the W gradients and 4 to 7 the U gradients; Initialize depends on this split.
std::array<Matrix*, 8> WeightMatrices(LSTMGradients& g) {
  return {&g.dW_input, &g.dW_forget, &g.dW_output, &g.dW_cell,
          &g.dU_input, &g.dU_forget, &g.dU_output, &g.dU_cell};
}

std::array<const Matrix*, 8> WeightMatrices(const LSTMGradients& g) {
  return {&g.dW_input, &g.dW_forget, &g.dW_output, &g.dW_cell,
          &g.dU_input, &g.dU_forget, &g.dU_output, &g.dU_cell};
}

std::array<Vector*, 4> Biases(LSTMGradients& g) {
  return {&g.db_input, &g.db_forget, &g.db_output, &g.db_cell};
}

std::array<const Vector*, 4> Biases(const LSTMGradients& g) {
  return {&g.db_input, &g.db_forget, &g.db_output, &g.db_cell};
}

// Existing rows keep their values; only new elements start at 0, so a reused record still needs
// Clear.
void ResizeMatrix(Matrix& m, std::size_t rows, std::size_t cols) {
  m.resize(rows);
  for (auto& row : m) row.resize(cols, 0.0);
}

// A NaN gradient would poison every weight it touches; it is bounded to the
// upper limit like any other out-of-range value.
double ClipValue(double v, double limit) {
  // v == v is false only for NaN, which is mapped to +limit; infinities are clamped by the min and
  // max below.
  if (!(v == v)) return limit;
  return std::max(std::min(v, limit), -limit);
}

}  // namespace

void LSTMGradients::Initialize(std::int32_t input_size, std::int32_t hidden_size) {
  const auto in = static_cast<std::size_t>(std::max(input_size, 0));
  const auto hid = static_cast<std::size_t>(std::max(hidden_size, 0));
  auto mats = WeightMatrices(*this);
  // The W gradients take the input width, the U gradients are square.
  for (std::size_t i = 0; i < 4; ++i) ResizeMatrix(*mats[i], hid, in);
  for (std::size_t i = 4; i < 8; ++i) ResizeMatrix(*mats[i], hid, hid);
  for (Vector* b : Biases(*this)) b->resize(hid, 0.0);
  dh_prev.resize(hid, 0.0);
  dc_prev.resize(hid, 0.0);
  dx.resize(in, 0.0);
}

void LSTMGradients::Clear() {
  for (Matrix* m : WeightMatrices(*this)) {
    for (auto& row : *m) std::fill(row.begin(), row.end(), 0.0);
  }
  for (Vector* b : Biases(*this)) std::fill(b->begin(), b->end(), 0.0);
  std::fill(dh_prev.begin(), dh_prev.end(), 0.0);
  std::fill(dc_prev.begin(), dc_prev.end(), 0.0);
  std::fill(dx.begin(), dx.end(), 0.0);
}

// The loops run over this record's shapes and read other at the same indices, so other must be at
// least as large.
void LSTMGradients::Add(const LSTMGradients& other) {
  auto mine = WeightMatrices(*this);
  auto theirs = WeightMatrices(other);
  for (std::size_t m = 0; m < mine.size(); ++m) {
    Matrix& dst = *mine[m];
    const Matrix& src = *theirs[m];
    for (std::size_t j = 0; j < dst.size(); ++j) {
      for (std::size_t k = 0; k < dst[j].size(); ++k) dst[j][k] += src[j][k];
    }
  }
  auto my_b = Biases(*this);
  auto their_b = Biases(other);
  for (std::size_t b = 0; b < my_b.size(); ++b) {
    for (std::size_t j = 0; j < my_b[b]->size(); ++j) (*my_b[b])[j] += (*their_b[b])[j];
  }
}

// Only weights and biases are bounded; the state and input gradients pass through unchanged.
void LSTMGradients::Clip(double limit) {
  for (Matrix* m : WeightMatrices(*this)) {
    for (auto& row : *m) {
      for (double& v : row) v = ClipValue(v, limit);
    }
  }
  for (Vector* b : Biases(*this)) {
    for (double& v : *b) v = ClipValue(v, limit);
  }
}

}  // namespace Kestrune::CHE
