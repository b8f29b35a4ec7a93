/*
 * Builds a growable network in the fixed 20-20-5 shape of the older design. Each layer holds the
 * ids of new sigmoid neurons in creation order, and each neuron of one layer is joined by
 * CreateSynapse to each neuron of the next. The pruning and growth settings are set once the
 * structure exists.
 */
#include "Core/che_v3/neural_migration.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "Core/che_v3/network_log.h"

namespace Kestrune::CHE::V3 {

std::unique_ptr<NeuroplasticNetwork> NeuralMigration::MigrateFromV2(const NeuralNetwork& /*v2*/) {
  auto network = std::make_unique<NeuroplasticNetwork>("CHE_Main");
  NeuroplasticNetwork& n = *network;
  // Nobody else can reach the new network yet, so the building operations
  // run without its mutex.
  LogNetwork(LogLevel::DEBUG, "\n[MIGRATION] Starting CHE v2 ??? v3 evolution...");
  n.ClearStructure();
  // ClearStructure is followed by exactly three empty layers, so add_layer can index layers 0 to 2
  // directly.
  n.layers.assign(3, {});

  const auto add_layer = [&n](std::size_t layer, int count, const std::string& prefix,
                              bool protect, double aux_factor2) {
    for (int i = 0; i < count; ++i) {
      Neuron* neuron = n.CreateNeuron();
      neuron->name = prefix + std::to_string(i);
      neuron->activationType = ActivationType::SIGMOID;
      neuron->isProtected = protect;
      neuron->auxFactor2 = aux_factor2;
      n.layers[layer].push_back(neuron->id);
    }
  };
  LogNetwork(LogLevel::DEBUG, "[MIGRATION] Creating input layer (20 neurons)...");
  // Input and output neurons are protected and get auxFactor2 1.0; hidden neurons are unprotected
  // and get 0.5.
  add_layer(0, 20, "input_", true, 1.0);
  LogNetwork(LogLevel::DEBUG, "[MIGRATION] Creating hidden layer (20 neurons)...");
  add_layer(1, 20, "hidden_v2_", false, 0.5);
  LogNetwork(LogLevel::DEBUG, "[MIGRATION] Creating output layer (5 neurons)...");
  add_layer(2, 5, "output_", true, 1.0);

  LogNetwork(LogLevel::DEBUG, "[MIGRATION] Creating synaptic connections...");
  const auto connect = [&n](std::size_t from, std::size_t to) {
    const std::vector<std::string> sources = n.layers[from];
    const std::vector<std::string> targets = n.layers[to];
    for (const std::string& source : sources) {
      for (const std::string& target : targets) {
        Synapse* synapse = n.CreateSynapse(source, target, 0.0);
        // The process-wide C generator, never seeded, as the older network
        // drew its weights; that generator gave 0..32767, so only the low
        // 15 bits of glibc's wider range are used.
        const int r = std::rand() % 32768;
        // r / 32767 spans 0 to 1, so weights fall between -0.05 and 0.05. For example, r = 0 gives
        // -0.05, r = 16384 gives about 0.0000015 and r = 32767 gives 0.05.
        synapse->weight = (static_cast<double>(r) / 32767.0 - 0.5) * 0.1;
        synapse->retention = 0.8;
      }
    }
  };
  connect(0, 1);
  // 20 × 20 + 20 × 5 = 500 synapses.
  connect(1, 2);

  LogNetwork(LogLevel::DEBUG, "[MIGRATION] Migration complete!");
  LogNetwork(LogLevel::DEBUG,
             "[MIGRATION] Network now has growth capability while preserving v2 structure");
  LogNetwork(LogLevel::DEBUG, "[MIGRATION] Current: 20-20-5 architecture (45 neurons, 500 synapses)");
  LogNetwork(LogLevel::DEBUG, "[MIGRATION] Can grow to: unlimited neurons and connections!");
  // These are set last and replace whatever the network held for them.
  n.growthErrorThreshold = 0.3;
  n.synapsePruneThreshold = 0.001;
  n.neuronPruneImportance = 0.01;
  n.minPruneAge = 1000;
  return network;
}

}  // namespace Kestrune::CHE::V3
