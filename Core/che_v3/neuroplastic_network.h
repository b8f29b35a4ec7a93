#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/che_v3/id_generator.h"
#include "Core/che_v3/insertion_ordered_table.h"
#include "Core/che_v3/neuron.h"
#include "Core/che_v3/synapse.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::CHE::V3 {

// A neural network whose structure changes while it runs: neurons and
// synapses are records addressed by text ids "<name>_N_<n>" and
// "<name>_S_<n>", kept in two tables that look up by hash and iterate in
// insertion order, and arranged in three layers (input, hidden, output).
// A new network always holds the fresh 5-3-2 network. Neurogenesis adds a
// neuron where the error stays high; pruning decays and removes idle weak
// synapses and removes isolated unimportant neurons. The network persists
// in "neural_network.dat" (see network_file.h).
//
// Threading: `mutex` guards the tables, the layers, the tuning values and
// the pair index. InitializeMinimal, ForwardPass, Neurogenesis,
// SynapticPruning, NeuronalPruning, SaveToFile, SerializeImage,
// LoadFromFile, LoadFromImage and the count readers take it themselves and
// must not be called while holding it. The building operations
// (CreateNeuron, CreateSynapse, ConnectLayers, RemoveSynapse, RemoveNeuron,
// FindPairSynapse, TakeOverStructure) do not take it: call them under a hold
// of it, or before the network is shared. The counters are atomic and may
// be read from any thread without the mutex. lastGrowthTime and
// lastPruneTime belong to the one thread that trains.
class NeuroplasticNetwork {
 public:
  using NeuronTable = InsertionOrderedTable<Neuron>;
  using SynapseTable = InsertionOrderedTable<Synapse>;

  explicit NeuroplasticNetwork(
      std::string name,
      const kestrune::platform::Clock& clock = kestrune::platform::SystemClock());
  virtual ~NeuroplasticNetwork();
  NeuroplasticNetwork(const NeuroplasticNetwork&) = delete;
  NeuroplasticNetwork& operator=(const NeuroplasticNetwork&) = delete;

  const std::string& name() const { return name_; }

  // --- Structure (neuroplastic_network.cpp) ---
  void InitializeMinimal();
  Neuron* CreateNeuron();
  Synapse* CreateSynapse(const std::string& sourceId, const std::string& targetId, double weight);
  void ConnectLayers(std::uint64_t from, std::uint64_t to);
  void RemoveSynapse(const std::string& id);
  void RemoveNeuron(const std::string& id);
  std::vector<double> ForwardPass(const std::vector<double>& input);
  // The first synapse in table order joining `source` to `target`, or null.
  Synapse* FindPairSynapse(const std::string& source, const std::string& target) const;
  // Empties the tables and the layer list.
  void ClearStructure();
  // Replaces this network's tables and layers by `other`'s (which keeps
  // this network's old ones) and moves the id generators past every id now
  // present under this network's prefixes.
  void TakeOverStructure(NeuroplasticNetwork& other);

  // Table sizes, each read under the mutex.
  std::size_t NeuronCount() const;
  std::size_t SynapseCount() const;
  std::size_t LayerCount() const;

  // --- Growth and pruning (neuroplastic_growth.cpp) ---
  void Neurogenesis(double error, std::int32_t layer);
  void SynapticPruning();
  void NeuronalPruning();

  // --- File (neuroplastic_network_file.cpp) ---
  // Writes the version-2 file through the atomic replace; true only when
  // the complete new file is in place.
  bool SaveToFile(const std::string& path);
  // Replaces the structure, tuning values and four 32-bit counters by the
  // file's; false (and the network unchanged) for a missing, damaged or
  // unsupported file.
  bool LoadFromFile(const std::string& path);
  // The version-2 image of the network as it stands.
  std::string SerializeImage() const;
  // LoadFromFile on bytes already read; `path` names the file in the log.
  bool LoadFromImage(const std::string& path, std::string_view bytes);

  // One DEBUG line of the evolution counters, at global DEBUG or TRACE
  // only. Reads atomics only.
  void EmitEvolutionSnapshot(const std::string& tag, std::uint64_t predictions) const;

  // --- State (public: the growth, training and file rules read it) ---
  NeuronTable neurons;
  SynapseTable synapses;
  std::vector<std::vector<std::string>> layers;
  IdGenerator neuronIds;
  IdGenerator synapseIds;

  double growthErrorThreshold = 0.25;
  double synapsePruneThreshold = 0.01;
  double neuronPruneImportance = 0.1;
  std::int32_t minPruneAge = 100;
  double spareRate = 0.01;
  double spareRatio = 0.1;

  std::atomic<std::int32_t> neuronsCreated{0};
  std::atomic<std::int32_t> neuronsRemoved{0};
  std::atomic<std::int32_t> synapsesCreated{0};
  std::atomic<std::int32_t> synapsesRemoved{0};
  std::atomic<std::uint64_t> predictionCount{0};
  std::atomic<std::uint64_t> growthChecks{0};
  std::atomic<std::uint64_t> growthEvents{0};
  std::atomic<std::uint64_t> cooldownSkips{0};
  std::atomic<std::uint64_t> pruneCycles{0};
  std::atomic<std::uint64_t> prunedSynapses{0};
  std::atomic<std::uint64_t> prunedNeurons{0};
  std::atomic<std::uint64_t> specialists{0};
  std::atomic<std::uint64_t> reinforcementUpdates{0};
  std::atomic<std::uint64_t> errorSumMicros{0};
  std::atomic<std::uint64_t> maxErrorMicros{0};
  std::atomic<std::uint64_t> trainingCycles{0};

  // Steady-clock nanoseconds; 0 means never.
  std::int64_t lastGrowthTime = 0;
  std::int64_t lastPruneTime = 0;
  std::uint64_t growthCooldownMs = 5000;
  std::uint64_t pruneIntervalMs = 10000;
  std::uint64_t spareIntervalMs = 20000;
  std::uint64_t baselineNeurons = 0;
  std::uint64_t baselineSynapses = 0;

  mutable std::mutex mutex;

 protected:
  // Steady-clock nanoseconds of the injected clock.
  std::int64_t SteadyNanos() const;
  double UniformDraw() { return uniform_(random_); }
  double NormalDraw() { return normal_(random_); }

 private:
  using PairList = std::vector<std::pair<std::uint64_t, Synapse*>>;

  // Stores a new synapse with `weight`, or N(0,1) * 0.5 when none is given.
  Synapse* AddSynapse(const std::string& sourceId, const std::string& targetId,
                      std::optional<double> weight);
  void IndexSynapse(Synapse* synapse, std::uint64_t order);
  void UnindexSynapse(const Synapse* synapse);
  void RebuildPairIndex();
  void AdvanceIdsPastLoaded();
  void WriteImage(std::string& out) const;
  // The forward pass resolved to pointers: rebuilt from the tables, the
  // layers and the neighbour lists at the first pass after any change to
  // them, so a pass costs no id lookups while the structure stands.
  void BuildForwardPlan();

  // One computed neuron: its record and, for each entry of its `incoming`
  // list that has a pair synapse, that synapse and the source (null for a
  // source missing from the table, which reads 0).
  struct PlannedNeuron {
    Neuron* neuron = nullptr;
    std::vector<std::pair<Synapse*, const Neuron*>> inputs;
  };
  struct ForwardPlan {
    bool valid = false;
    std::vector<Neuron*> all;                              // table order
    std::vector<Neuron*> inputs;                           // layer 0; null when missing
    std::vector<std::vector<PlannedNeuron>> computed;      // layers 1..last
    std::vector<const Neuron*> outputs;                    // last layer; null when missing
  };

  std::string name_;
  const kestrune::platform::Clock& clock_;
  std::mt19937 random_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::normal_distribution<double> normal_{0.0, 1.0};
  // source id -> target id -> the pair's synapses in table order.
  std::unordered_map<std::string, std::unordered_map<std::string, PairList>> pairs_;
  // Guarded by the mutex like the tables; every building operation clears
  // `valid`. Code that edits the tables, layers or lists by hand does so
  // before a building operation or load, which clears it too.
  ForwardPlan plan_;
  // Orders the file writes of concurrent saves, so an older image is never
  // renamed over a newer one.
  std::mutex save_mutex_;
};

}  // namespace Kestrune::CHE::V3
