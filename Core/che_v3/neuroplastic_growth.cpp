// Growth and pruning of the growable network.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Core/che_v3/network_log.h"
#include "Core/che_v3/neuroplastic_network.h"

namespace Kestrune::CHE::V3 {
namespace {

// Chance that the new neuron is wired to any one neuron of the layer before or after it.
constexpr double kNeighbourConnectionChance = 0.3;
// Chance of an extra synapse from the new neuron to each other neuron of its own layer.
constexpr double kLateralConnectionChance = 0.05;
// Factor applied on each pruning pass to the weight of a synapse that went unused since the
// previous pass.
constexpr double kIdleSynapseDecay = 0.95;
// A weak synapse is removed only while its retention stays below this.
constexpr double kRetentionLimit = 0.1;
// Weights of firing rate, connection count and recency in a neuron's importance score.
constexpr double kFiringRateWeight = 0.5;
constexpr double kConnectionWeight = 0.3;
constexpr double kRecencyWeight = 0.2;

}  // namespace

void NeuroplasticNetwork::Neurogenesis(double error, std::int32_t layer) {
  std::lock_guard lock(mutex);
  // Grows only when error reaches the threshold; with the default 0.25, an error of 0.2 returns
  // here and an error of 0.25 grows.
  if (growthErrorThreshold > error) return;
  // A negative layer means index 1, the hidden layer of the fresh 5-3-2 network.
  const std::int32_t index = layer < 0 ? 1 : layer;
  if (static_cast<std::uint64_t>(index) >= layers.size()) {
    LogNetwork(LogLevel::WARN, fmt::format("[NEUROGENESIS] Requested layer {} but only {} layers "
                                           "exist",
                                           index, layers.size()));
    return;
  }
  const auto at = static_cast<std::size_t>(index);
  // CreateNeuron gives a random bias and activation type and clears the forward plan; the name
  // uses the count after creation, so the first adaptive neuron of a fresh network, the eleventh
  // created, is adaptive_11.
  Neuron* neuron = CreateNeuron();
  neuron->name = "adaptive_" + std::to_string(neuronsCreated.load());
  neuron->isAdaptive = true;
  neuron->auxFactor1 = 2.0;
  const std::string id = neuron->id;
  layers[at].push_back(id);

  // Wires the new neuron to a neighbouring layer: each neuron by chance,
  // and one chosen at random when chance picked none.
  const auto wire = [this](const std::vector<std::string>& others, auto connect) {
    int made = 0;
    for (const std::string& other : others) {
      if (UniformDraw() < kNeighbourConnectionChance) {
        connect(other);
        ++made;
      }
    }
    // Guarantees one link to each non-empty neighbour layer; callers pass only non-empty lists, so
    // the range 0..size-1 is valid.
    if (made == 0) {
      std::uniform_int_distribution<std::size_t> pick(0, others.size() - 1);
      connect(others[pick(random_)]);
      made = 1;
    }
    return made;
  };
  int incoming = 0;
  int outgoing = 0;
  if (at > 0 && !layers[at - 1].empty()) {
    const std::vector<std::string> previous = layers[at - 1];
    incoming = wire(previous, [&](const std::string& p) { CreateSynapse(p, id, 0.0); });
  }
  if (at + 1 < layers.size() && !layers[at + 1].empty()) {
    const std::vector<std::string> next = layers[at + 1];
    outgoing = wire(next, [&](const std::string& t) { CreateSynapse(id, t, 0.0); });
  }
  // The size counts the new neuron itself, so two means one other neuron; only outgoing lateral
  // synapses are drawn.
  if (layers[at].size() >= 2) {
    const std::vector<std::string> same = layers[at];
    for (const std::string& other : same) {
      if (other == id) continue;
      if (UniformDraw() < kLateralConnectionChance) CreateSynapse(id, other, 0.0);
    }
  }
  LogNetwork(LogLevel::INFO,
             fmt::format("[NEUROGENESIS] Added neuron {} in layer {} (error={:g}, incoming={}, "
                         "outgoing={})",
                         id, index, error, incoming, outgoing));
}

void NeuroplasticNetwork::SynapticPruning() {
  std::lock_guard lock(mutex);
  std::vector<std::string> weak;
  for (const auto& entry : synapses) {
    Synapse& synapse = *entry.value;
    // useCount counts forward-pass uses since the last pruning pass; an idle weight of 0.0105
    // decays to about 0.00998, below the default 0.01.
    if (synapse.useCount == 0) synapse.weight *= kIdleSynapseDecay;
    if (std::abs(synapse.weight) < synapsePruneThreshold && synapse.retention < kRetentionLimit) {
      weak.push_back(synapse.id);
    }
    // Reset so the next pass judges only the uses made after this one.
    synapse.useCount = 0;
  }
  // Removal waits until the loop ends because RemoveSynapse erases entries from the table being
  // iterated.
  for (const std::string& id : weak) RemoveSynapse(id);
  // A pass that removes nothing leaves pruneCycles and prunedSynapses unchanged.
  if (weak.empty()) return;
  ++pruneCycles;
  prunedSynapses += weak.size();
  LogNetwork(LogLevel::INFO, fmt::format("[PRUNING] Removed {} weak synapses", weak.size()));
}

void NeuroplasticNetwork::NeuronalPruning() {
  std::lock_guard lock(mutex);
  std::vector<std::string> prunable;
  for (const auto& entry : neurons) {
    Neuron& neuron = *entry.value;
    // 64-bit sums and double division: values from a file may make a
    // divisor 0 (giving inf or NaN, clamped below) but never overflow.
    const std::int64_t lived = static_cast<std::int64_t>(neuron.age) + 1;
    const std::int64_t since_fired =
        static_cast<std::int64_t>(neuron.age) - static_cast<std::int64_t>(neuron.lastFiredAge) + 1;
    const auto connections = static_cast<std::int64_t>(neuron.outgoing.size() +
                                                       neuron.incoming.size());
    // Example: age 200, never fired, no links: lived and since_fired are both 201, so importance
    // is 0.2/201, about 0.001, below the default 0.1.
    double importance =
        static_cast<double>(neuron.fireCount) / static_cast<double>(lived) * kFiringRateWeight +
        static_cast<double>(connections) * kConnectionWeight +
        1.0 / static_cast<double>(since_fired) * kRecencyWeight;
    if (!(importance >= 0.0)) importance = 0.0;  // negative or NaN
    // A single connection already adds 0.3, and a few push the raw sum past 1, so it is capped.
    if (importance > 1.0) importance = 1.0;
    neuron.importance = importance;
    // Only neurons with no links at all qualify, so the importance compared here comes from firing
    // rate and recency alone; protected neurons and neurons younger than minPruneAge are kept.
    if (neuron.age >= minPruneAge && !neuron.isProtected && neuronPruneImportance > importance &&
        neuron.incoming.empty() && neuron.outgoing.empty()) {
      prunable.push_back(neuron.id);
    }
  }
  // Collected first for the same reason as the synapses; RemoveNeuron also drops the id from every
  // layer.
  for (const std::string& id : prunable) RemoveNeuron(id);
  if (prunable.empty()) return;
  ++pruneCycles;
  prunedNeurons += prunable.size();
  LogNetwork(LogLevel::INFO, fmt::format("[APOPTOSIS] {} neurons removed", prunable.size()));
}

}  // namespace Kestrune::CHE::V3
