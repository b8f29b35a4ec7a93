/*
 * Builds and runs the growable network: neurons and synapses are created into insertion-ordered
 * tables, each synapse is also entered in a source-to-target pair index, and each neuron's
 * incoming and outgoing id lists are updated alongside. Every structural change clears the cached
 * forward plan, and ForwardPass rebuilds it from the layers, the lists and the pair index before
 * its next use. Removal runs in reverse: list entries first, then the index entry, then the table
 * record. Loading and taking over another network swap the tables wholesale, rebuild the pair
 * index from table order and move the id generators past the ids now present.
 */
#include "Core/che_v3/neuroplastic_network.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "Core/che_v3/network_log.h"

namespace Kestrune::CHE::V3 {
namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Counters read from a file may already stand at the top of their range.
void SaturatingIncrement(std::int32_t& value) {
  // Stops at the int32 maximum instead of wrapping to a negative count.
  if (value < kInt32Max) ++value;
}

// The decimal number after `prefix` + "_" in `id`, when it is plain digits
// of at most 18 of them.
bool IdNumber(std::string_view id, std::string_view prefix, std::uint64_t& number) {
  // Example: id "net_N_42" with prefix "net_N" yields 42; "net_N_" (nothing after the underscore),
  // "net_S_42" and "net_N_4x" are refused.
  if (id.size() <= prefix.size() + 1 || id.substr(0, prefix.size()) != prefix ||
      id[prefix.size()] != '_') {
    return false;
  }
  const std::string_view digits = id.substr(prefix.size() + 1);
  // Eighteen digits keep the value below 10^18, so the multiply by 10 cannot overflow 64 bits.
  if (digits.size() > 18) return false;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  number = value;
  return true;
}

}  // namespace

double Activate(ActivationType type, double x) {
  switch (type) {
    case ActivationType::SIGMOID:
      return 1.0 / (1.0 + std::exp(-x));
    case ActivationType::TANH:
      return std::tanh(x);
    case ActivationType::RELU:
      return std::max(x, 0.0);
    case ActivationType::LEAKY_RELU:
      return x > 0.0 ? x : 0.01 * x;
    case ActivationType::ELU:
      return x > 0.0 ? x : std::exp(x) - 1.0;
    case ActivationType::SWISH:
      return x / (1.0 + std::exp(-x));
    case ActivationType::GELU: {
      // The tanh approximation of GELU; the scale is computed once, on the first call.
      static const double kScale = std::sqrt(0.6366197723675814);
      return 0.5 * x * (1.0 + std::tanh(kScale * (x + 0.044715 * x * x * x)));
    }
  }
  // Reached for any value outside the enumerators, such as one read from a file.
  return std::tanh(x);
}

NeuroplasticNetwork::NeuroplasticNetwork(std::string name, const kestrune::platform::Clock& clock)
    : neuronIds(name + "_N"),
      synapseIds(name + "_S"),
      name_(std::move(name)),
      clock_(clock),
      random_(static_cast<std::uint32_t>(static_cast<std::uint64_t>(SteadyNanos()))) {
  // The id generators and the clock are set first because InitializeMinimal creates ten neurons
  // and draws their weights.
  InitializeMinimal();
}

NeuroplasticNetwork::~NeuroplasticNetwork() = default;

std::int64_t NeuroplasticNetwork::SteadyNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_.SteadyNow().time_since_epoch())
      .count();
}

std::size_t NeuroplasticNetwork::NeuronCount() const {
  std::lock_guard lock(mutex);
  return neurons.size();
}

std::size_t NeuroplasticNetwork::SynapseCount() const {
  std::lock_guard lock(mutex);
  return synapses.size();
}

std::size_t NeuroplasticNetwork::LayerCount() const {
  std::lock_guard lock(mutex);
  return layers.size();
}

Neuron* NeuroplasticNetwork::CreateNeuron() {
  auto neuron = std::make_unique<Neuron>();
  neuron->id = neuronIds.Generate();
  neuron->bias = NormalDraw() * 0.1;
  // Example: a draw of 0.8 gives 2.4, truncated to 2, so RELU; any draw whose magnitude is below
  // 1/3 gives SIGMOID, and the modulus keeps the result in 0..6.
  neuron->activationType = static_cast<ActivationType>(
      std::abs(static_cast<std::int64_t>(std::trunc(NormalDraw() * 3.0))) % 7);
  Neuron* created = neuron.get();
  const std::string id = neuron->id;
  plan_.valid = false;
  neurons.Put(id, std::move(neuron));
  ++neuronsCreated;
  return created;
}

Synapse* NeuroplasticNetwork::CreateSynapse(const std::string& sourceId,
                                            const std::string& targetId, double weight) {
  // A weight of exactly 0.0 means none was given, so a random weight is drawn instead.
  return AddSynapse(sourceId, targetId, weight == 0.0 ? std::nullopt : std::optional(weight));
}

Synapse* NeuroplasticNetwork::AddSynapse(const std::string& sourceId, const std::string& targetId,
                                         std::optional<double> weight) {
  auto synapse = std::make_unique<Synapse>();
  synapse->id = synapseIds.Generate();
  synapse->sourceId = sourceId;
  synapse->targetId = targetId;
  synapse->weight = weight ? *weight : NormalDraw() * 0.5;
  // The lists hold neighbour ids, not synapse ids, so a second synapse on the same pair adds a
  // second entry; an endpoint missing from the table is skipped without error.
  if (Neuron* source = neurons.Find(sourceId)) source->outgoing.push_back(targetId);
  if (Neuron* target = neurons.Find(targetId)) target->incoming.push_back(sourceId);
  Synapse* created = synapse.get();
  const std::string id = synapse->id;
  // If the generated id already names a synapse, the table replaces it, and the old record's index
  // entry is removed before the new one is added.
  if (std::unique_ptr<Synapse> replaced = synapses.Put(id, std::move(synapse))) {
    UnindexSynapse(replaced.get());
  }
  IndexSynapse(created, synapses.OrderOf(id));
  ++synapsesCreated;
  return created;
}

void NeuroplasticNetwork::ConnectLayers(std::uint64_t from, std::uint64_t to) {
  if (from >= layers.size() || to >= layers.size()) return;
  // Copies: the two indices may name the same layer.
  const std::vector<std::string> sources = layers[from];
  const std::vector<std::string> targets = layers[to];
  // Every source-target pair gets one new synapse, so a same-layer call also links each neuron to
  // itself.
  for (const std::string& source : sources) {
    for (const std::string& target : targets) {
      // Always drawn: a draw of exactly 0 is not drawn again here.
      AddSynapse(source, target, NormalDraw() * 0.5);
    }
  }
}

void NeuroplasticNetwork::RemoveSynapse(const std::string& id) {
  Synapse* synapse = synapses.Find(id);
  if (synapse == nullptr) return;
  const auto erase_all = [](std::vector<std::string>& list, const std::string& value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
  };
  if (Neuron* source = neurons.Find(synapse->sourceId)) {
    // erase_all drops every occurrence of the neighbour id, including entries that another synapse
    // on the same pair added.
    erase_all(source->outgoing, synapse->targetId);
  }
  if (Neuron* target = neurons.Find(synapse->targetId)) {
    erase_all(target->incoming, synapse->sourceId);
  }
  // Unindexed before Erase because the index holds the raw pointer that the table is about to
  // free.
  UnindexSynapse(synapse);
  synapses.Erase(id);
  ++synapsesRemoved;
}

void NeuroplasticNetwork::RemoveNeuron(const std::string& neuron_id) {
  // A copy: the caller's id may be an entry of a layer or list that the
  // removal below rewrites.
  const std::string id = neuron_id;
  if (neurons.Find(id) == nullptr) return;
  plan_.valid = false;
  std::vector<std::string> attached;
  // Synapse ids are collected first because RemoveSynapse erases from the table being iterated.
  for (const auto& entry : synapses) {
    if (entry.value->sourceId == id || entry.value->targetId == id) {
      attached.push_back(entry.value->id);
    }
  }
  for (const std::string& synapse_id : attached) RemoveSynapse(synapse_id);
  for (auto& layer : layers) layer.erase(std::remove(layer.begin(), layer.end(), id), layer.end());
  neurons.Erase(id);
  ++neuronsRemoved;
}

Synapse* NeuroplasticNetwork::FindPairSynapse(const std::string& source,
                                              const std::string& target) const {
  const auto from = pairs_.find(source);
  if (from == pairs_.end()) return nullptr;
  const auto to = from->second.find(target);
  // The pair list is kept sorted by table order, so front is the earliest synapse.
  if (to == from->second.end() || to->second.empty()) return nullptr;
  return to->second.front().second;
}

void NeuroplasticNetwork::IndexSynapse(Synapse* synapse, std::uint64_t order) {
  plan_.valid = false;
  PairList& list = pairs_[synapse->sourceId][synapse->targetId];
  // lower_bound keeps the list ascending by order; an equal order goes before the existing entry.
  const auto at = std::lower_bound(
      list.begin(), list.end(), order,
      [](const std::pair<std::uint64_t, Synapse*>& entry, std::uint64_t o) { return entry.first < o; });
  list.insert(at, {order, synapse});
}

void NeuroplasticNetwork::UnindexSynapse(const Synapse* synapse) {
  plan_.valid = false;
  const auto from = pairs_.find(synapse->sourceId);
  if (from == pairs_.end()) return;
  const auto to = from->second.find(synapse->targetId);
  if (to == from->second.end()) return;
  PairList& list = to->second;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [synapse](const auto& entry) { return entry.second == synapse; }),
             list.end());
  // Empty inner and outer maps are erased, so the index never keeps a pair without synapses.
  if (list.empty()) {
    from->second.erase(to);
    if (from->second.empty()) pairs_.erase(from);
  }
}

void NeuroplasticNetwork::RebuildPairIndex() {
  plan_.valid = false;
  pairs_.clear();
  // Re-entering in table order restores the front-is-earliest rule that FindPairSynapse relies on.
  for (const auto& entry : synapses) IndexSynapse(entry.value.get(), entry.order);
}

void NeuroplasticNetwork::AdvanceIdsPastLoaded() {
  std::uint64_t number = 0;
  for (const auto& entry : neurons) {
    // Only ids under this network's own prefixes advance the generators; ids with other prefixes
    // or non-digit suffixes are left as they are.
    if (IdNumber(entry.value->id, neuronIds.prefix(), number)) neuronIds.AdvancePast(number);
  }
  for (const auto& entry : synapses) {
    if (IdNumber(entry.value->id, synapseIds.prefix(), number)) synapseIds.AdvancePast(number);
  }
}

void NeuroplasticNetwork::ClearStructure() {
  plan_.valid = false;
  pairs_.clear();
  synapses.clear();
  neurons.clear();
  layers.clear();
}

void NeuroplasticNetwork::TakeOverStructure(NeuroplasticNetwork& other) {
  neurons.swap(other.neurons);
  synapses.swap(other.synapses);
  layers.swap(other.layers);
  // Both sides are rebuilt because each now holds the other's synapses while its pair index still
  // points at the old ones.
  RebuildPairIndex();
  other.RebuildPairIndex();
  AdvanceIdsPastLoaded();
}

void NeuroplasticNetwork::InitializeMinimal() {
  std::lock_guard lock(mutex);
  // assign replaces any existing layers with three empty ones, but the tables keep whatever
  // neurons they held.
  layers.assign(3, {});
  for (int i = 0; i < 5; ++i) {
    Neuron* neuron = CreateNeuron();
    neuron->name = "input_" + std::to_string(i);
    layers[0].push_back(neuron->id);
  }
  for (int i = 0; i < 3; ++i) {
    Neuron* neuron = CreateNeuron();
    neuron->name = "hidden_" + std::to_string(i);
    neuron->activationType = ActivationType::SWISH;
    layers[1].push_back(neuron->id);
  }
  for (int i = 0; i < 2; ++i) {
    Neuron* neuron = CreateNeuron();
    neuron->name = "output_" + std::to_string(i);
    neuron->activationType = ActivationType::SIGMOID;
    layers[2].push_back(neuron->id);
  }
  ConnectLayers(0, 1);
  ConnectLayers(1, 2);
  LogNetwork(LogLevel::DEBUG, fmt::format("[BIRTH] Network born with {} neurons and {} synapses",
                                          neurons.size(), synapses.size()));
}

void NeuroplasticNetwork::BuildForwardPlan() {
  ForwardPlan plan;
  plan.all.reserve(neurons.size());
  for (const auto& entry : neurons) plan.all.push_back(entry.value.get());
  if (!layers.empty()) {
    for (const std::string& id : layers.front()) plan.inputs.push_back(neurons.Find(id));
    for (const std::string& id : layers.back()) plan.outputs.push_back(neurons.Find(id));
  }
  // Layer 0 is input only and gets no computed entries; a missing id is skipped here but leaves a
  // null slot in inputs or outputs above.
  for (std::size_t l = 1; l < layers.size(); ++l) {
    std::vector<PlannedNeuron>& computed = plan.computed.emplace_back();
    for (const std::string& id : layers[l]) {
      Neuron* neuron = neurons.Find(id);
      if (neuron == nullptr) continue;
      PlannedNeuron& planned = computed.emplace_back();
      planned.neuron = neuron;
      // One entry per list entry: a source listed twice adds twice.
      for (const std::string& source_id : neuron->incoming) {
        // An incoming entry with no pair synapse contributes nothing.
        if (Synapse* synapse = FindPairSynapse(source_id, id)) {
          planned.inputs.emplace_back(synapse, neurons.Find(source_id));
        }
      }
    }
  }
  plan.valid = true;
  plan_ = std::move(plan);
}

std::vector<double> NeuroplasticNetwork::ForwardPass(const std::vector<double>& input) {
  std::lock_guard lock(mutex);
  if (!plan_.valid) BuildForwardPlan();
  // Reset first, so a neuron outside layer 0 that is not yet computed reads 0 instead of its value
  // from the last pass.
  for (Neuron* neuron : plan_.all) neuron->activation = 0.0;
  // Extra inputs are ignored and missing ones leave their neurons at 0; for the fresh network,
  // input {1,2} sets only input_0 and input_1.
  for (std::size_t i = 0; i < plan_.inputs.size() && i < input.size(); ++i) {
    if (Neuron* neuron = plan_.inputs[i]) neuron->activation = input[i];
  }
  // A source's activation is read as it stands when its target is
  // computed: one later in the same layer, or in a later layer, reads 0.
  for (const std::vector<PlannedNeuron>& layer : plan_.computed) {
    for (const PlannedNeuron& planned : layer) {
      Neuron* neuron = planned.neuron;
      double x = neuron->bias;
      for (const auto& [synapse, source] : planned.inputs) {
        x += (source != nullptr ? source->activation : 0.0) * synapse->weight;
        SaturatingIncrement(synapse->useCount);
      }
      neuron->activation = Activate(neuron->activationType, x);
      SaturatingIncrement(neuron->fireCount);
      // Recorded before the age increment below, so a neuron fired in this pass ends with
      // lastFiredAge one below its age.
      neuron->lastFiredAge = neuron->age;
    }
  }
  // Every neuron ages by one per pass, whether it was computed or not.
  for (Neuron* neuron : plan_.all) SaturatingIncrement(neuron->age);
  std::vector<double> out;
  out.reserve(plan_.outputs.size());
  for (const Neuron* neuron : plan_.outputs) {
    out.push_back(neuron != nullptr ? neuron->activation : 0.0);
  }
  return out;
}

void NeuroplasticNetwork::EmitEvolutionSnapshot(const std::string& tag,
                                                std::uint64_t predictions) const {
  const int level = Logger::Instance().GetGlobalLevel();
  // Levels above DEBUG skip the line, and zero predictions would divide by zero.
  if (level > static_cast<int>(LogLevel::DEBUG) || predictions == 0) return;
  // The error sums are stored in millionths; 2,500,000 over 10 predictions gives an average of
  // 0.25.
  const double average =
      static_cast<double>(errorSumMicros.load()) / static_cast<double>(predictions) / 1000000.0;
  const double maximum = static_cast<double>(maxErrorMicros.load()) / 1000000.0;
  LogNetwork(LogLevel::DEBUG,
             fmt::format("[CHE EVOLUTION][{}] preds={} avg_err={:.4f} max_err={:.4g} "
                         "growth={}/{} cooldown_skips={} prune_cycles={} pruned_synapses={} "
                         "pruned_neurons={} reinforcement_updates={} specialists={}",
                         tag, predictions, average, maximum, growthEvents.load(),
                         growthChecks.load(), cooldownSkips.load(), pruneCycles.load(),
                         prunedSynapses.load(), prunedNeurons.load(),
                         reinforcementUpdates.load(), specialists.load()));
}

}  // namespace Kestrune::CHE::V3
