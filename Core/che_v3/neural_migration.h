#pragma once

#include <memory>

#include "Core/che_v3/neural_network.h"
#include "Core/che_v3/neuroplastic_network.h"

namespace Kestrune::CHE::V3 {

// Converts a network of the older fixed design into a growable one.
//
// Threading: stateless; safe from any thread.
class NeuralMigration {
 public:
  // A new growable network named "CHE_Main" holding the converted layers
  // (none yet in this form).
  static std::unique_ptr<NeuroplasticNetwork> MigrateFromV2(const NeuralNetwork& v2);
};

}  // namespace Kestrune::CHE::V3
