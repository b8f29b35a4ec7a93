#include "Core/che_v3/neural_migration.h"

namespace Kestrune::CHE::V3 {

std::unique_ptr<NeuroplasticNetwork> NeuralMigration::MigrateFromV2(const NeuralNetwork& /*v2*/) {
  return std::make_unique<NeuroplasticNetwork>("CHE_Main");
}

}  // namespace Kestrune::CHE::V3
