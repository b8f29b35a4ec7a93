// The engine's configuration and the layer shapes a configuration gives.
// Kept apart from the model's other bodies so the model file's reader builds
// without the cells and the logger.
#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_network.h"

namespace Kestrune::CHE {

LSTMConfig MakeEngineLstmConfig() {
  LSTMConfig config;
  config.input_size = 42;
  config.hidden_size = 64;
  config.latent_size = 32;
  config.sequence_length = 20;
  config.learning_rate = 0.001;
  config.batch_size = 32;
  return config;
}

std::int32_t LSTMAutoencoder::DenseWidth(const LSTMConfig& config) {
  return config.num_layers > 0 ? config.hidden_size / config.num_layers : 0;
}

std::vector<LSTMLayerShape> LSTMAutoencoder::EncoderShapes(const LSTMConfig& config) {
  std::vector<LSTMLayerShape> shapes;
  std::int32_t previous = config.input_size;
  for (std::int32_t k = 1; k <= config.num_layers; ++k) {
    shapes.push_back({previous, config.hidden_size / k});
    previous = shapes.back().hidden;
  }
  return shapes;
}

std::vector<LSTMLayerShape> LSTMAutoencoder::DecoderShapes(const LSTMConfig& config) {
  std::vector<LSTMLayerShape> shapes;
  std::int32_t previous = DenseWidth(config);
  for (std::int32_t n = config.num_layers - 1; n >= 0; --n) {
    shapes.push_back({previous, n > 0 ? config.hidden_size / n : config.input_size});
    previous = shapes.back().hidden;
  }
  return shapes;
}

}  // namespace Kestrune::CHE
