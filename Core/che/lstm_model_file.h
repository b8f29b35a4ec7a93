#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/che/lstm_gradients.h"
#include "Core/che/lstm_network.h"

namespace Kestrune::CHE {

// The weights of one cell as the model file holds them.
struct LSTMCellWeights {
  Matrix W_input, W_forget, W_output, W_cell;  // H x I
  Matrix U_input, U_forget, U_output, U_cell;  // H x H
  Vector b_input, b_forget, b_output, b_cell;  // H
};

// What a model file holds. A header-only file carries no weights, a
// dense-only file no cell weights.
struct LSTMModelImage {
  enum class Content { header_only, dense_layers, full };

  Content content = Content::full;
  LSTMConfig config;
  double anomaly_threshold = 0.1;
  double error_mean = 0.0;
  double error_std = 0.0;
  std::int32_t samples_trained = 0;
  Matrix encoder_dense;
  Vector encoder_dense_bias;
  Matrix decoder_dense;
  Vector decoder_dense_bias;
  std::vector<LSTMCellWeights> encoder_cells;
  std::vector<LSTMCellWeights> decoder_cells;
};

// The outcome of reading a file image: a validated image, or why it was
// refused.
struct LSTMModelFileRead {
  std::optional<LSTMModelImage> image;
  std::string reason;
};

// Writes and reads the binary image of "lstm_model.dat": the 48-byte
// configuration block, threshold and error statistics, the two dense layers
// and every cell, all little-endian. The reader validates the whole image
// against the running configuration and sizes everything from it, never
// from counts in the file; it accepts a header-only file (76 to 100 bytes),
// one that ends after the dense layers, and the full length.
//
// Threading: pure functions; safe from any thread.
class LSTMModelFile {
 public:
  static constexpr std::size_t kHeaderLength = 76;
  static constexpr std::size_t kHeaderOnlyMaxLength = 100;

  // Length of a file that ends right after the dense layers.
  static std::size_t DenseLayersLength(const LSTMConfig& config);
  // Length of a full file.
  static std::size_t FullLength(const LSTMConfig& config);

  static std::string Write(const LSTMModelImage& image);
  static LSTMModelFileRead Read(std::string_view bytes, const LSTMConfig& running);
};

}  // namespace Kestrune::CHE
