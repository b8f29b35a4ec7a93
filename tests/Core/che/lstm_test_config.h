#pragma once

#include "Core/che/lstm_network.h"

namespace Kestrune::CHE::testing {

// A small configuration whose full model file is 16,740 bytes, so tests and
// fuzzing reach every block quickly.
inline LSTMConfig TinyLstmConfig() {
  LSTMConfig config;
  config.input_size = 14;
  config.hidden_size = 6;
  config.latent_size = 4;
  config.num_layers = 2;
  config.sequence_length = 4;
  return config;
}

}  // namespace Kestrune::CHE::testing
