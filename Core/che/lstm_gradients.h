#pragma once

#include <cstdint>
#include <vector>

namespace Kestrune::CHE {

using Vector = std::vector<double>;
using Matrix = std::vector<Vector>;

// Gradients of one LSTM cell for one step or accumulated over a batch. The
// four gates are always in the order input, forget, output, cell.
//
// Threading: a plain value; callers synchronise.
struct LSTMGradients {
  Matrix dW_input, dW_forget, dW_output, dW_cell;  // H x I
  Matrix dU_input, dU_forget, dU_output, dU_cell;  // H x H
  Vector db_input, db_forget, db_output, db_cell;  // H
  Vector dh_prev;                                  // H
  Vector dc_prev;                                  // H
  Vector dx;                                       // I

  // Resizes every member to the shapes of a cell of input size I and hidden
  // size H; new elements are 0, elements already present keep their values.
  void Initialize(std::int32_t input_size, std::int32_t hidden_size);
  // Sets every element to 0, keeping the shapes.
  void Clear();
  // Adds the weight and bias gradients of other element by element; dh_prev,
  // dc_prev and dx keep their values. Both records have the same shapes.
  void Add(const LSTMGradients& other);
  // Bounds every weight and bias gradient to [-limit, limit]; NaN becomes
  // limit. dh_prev, dc_prev and dx are left alone.
  void Clip(double limit);
};

}  // namespace Kestrune::CHE
