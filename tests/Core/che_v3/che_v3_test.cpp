#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Core/che_v3/evolving_network.h"
#include "Core/che_v3/id_generator.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/che_v3/neural_network.h"
#include "Core/che_v3/neuroplastic_network.h"
#include "tests/Core/che_v3/network_test_support.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using V3::ActivationType;
using V3::NeuroplasticNetwork;
using V3::testing::BrokenInvariants;
using V3::testing::LogCapture;
using V3::testing::NetworkFile;
using V3::testing::ScopedGlobalLevel;

TEST(IdGeneratorTest, CountsFromZeroBehindItsPrefix) {
  IdGenerator ids("P");
  EXPECT_EQ(ids.Generate(), "P_0");
  EXPECT_EQ(ids.Generate(), "P_1");
}

TEST(IdGeneratorTest, AdvancePastOnlyMovesForward) {
  IdGenerator ids("P");
  ids.AdvancePast(41);
  EXPECT_EQ(ids.Generate(), "P_42");
  ids.AdvancePast(7);  // never back
  EXPECT_EQ(ids.Generate(), "P_43");
  ids.AdvancePast(43);
  EXPECT_EQ(ids.Generate(), "P_44");
}

TEST(ActivationTest, EveryTypeAtAFewPointsWithoutNaN) {
  const double gelu_scale = std::sqrt(0.6366197723675814);
  const auto gelu = [&](double x) {
    return 0.5 * x * (1.0 + std::tanh(gelu_scale * (x + 0.044715 * x * x * x)));
  };
  struct Case {
    std::int32_t type;
    double x;
    double expected;
  };
  const Case cases[] = {
      {0, 0.0, 0.5},         {0, -1000.0, 0.0},       {0, 1000.0, 1.0},
      {1, 0.5, std::tanh(0.5)}, {1, -1000.0, -1.0},
      {2, -3.0, 0.0},        {2, 2.5, 2.5},
      {3, -2.0, -0.02},      {3, 2.0, 2.0},           {3, -1000.0, -10.0},
      {4, -1.0, std::exp(-1.0) - 1.0}, {4, 1.5, 1.5}, {4, -1000.0, -1.0},
      {5, 1.0, 1.0 / (1.0 + std::exp(-1.0))},        {5, -1000.0, -0.0}, {5, 1000.0, 1000.0},
      {6, 1.0, gelu(1.0)},   {6, -1000.0, 0.0},       {6, 1000.0, 1000.0},
      {7, 0.5, std::tanh(0.5)}, {-1, 0.5, std::tanh(0.5)}, {-1, 1000.0, 1.0},
  };
  for (const Case& c : cases) {
    const double y = V3::Activate(static_cast<ActivationType>(c.type), c.x);
    EXPECT_FALSE(std::isnan(y)) << c.type << " at " << c.x;
    EXPECT_NEAR(y, c.expected, 1e-12) << c.type << " at " << c.x;
  }
}

TEST(NeuroplasticNetworkTest, AFreshNetworkHoldsTheWired532Network) {
  kestrune::testing::FakeClock clock;
  ScopedGlobalLevel level(LogLevel::DEBUG);
  LogCapture log;
  NeuroplasticNetwork network("X", clock);

  ASSERT_EQ(network.layers.size(), 3u);
  EXPECT_THAT(network.layers[0], ElementsAre("X_N_0", "X_N_1", "X_N_2", "X_N_3", "X_N_4"));
  EXPECT_THAT(network.layers[1], ElementsAre("X_N_5", "X_N_6", "X_N_7"));
  EXPECT_THAT(network.layers[2], ElementsAre("X_N_8", "X_N_9"));
  for (const auto& id : network.layers[1]) {
    EXPECT_EQ(network.neurons.Find(id)->activationType, ActivationType::SWISH);
  }
  for (const auto& id : network.layers[2]) {
    EXPECT_EQ(network.neurons.Find(id)->activationType, ActivationType::SIGMOID);
  }
  EXPECT_EQ(network.neurons.Find("X_N_0")->name, "input_0");
  EXPECT_EQ(network.neurons.Find("X_N_9")->name, "output_1");
  ASSERT_EQ(network.synapses.size(), 21u);
  for (int i = 0; i <= 20; ++i) {
    EXPECT_NE(network.synapses.Find("X_S_" + std::to_string(i)), nullptr) << i;
  }
  EXPECT_EQ(network.neuronsCreated.load(), 10);
  EXPECT_EQ(network.synapsesCreated.load(), 21);
  EXPECT_THAT(BrokenInvariants(network), IsEmpty());
  EXPECT_THAT(log.Texts(LogCategory::service_main),
              ElementsAre("[BIRTH] Network born with 10 neurons and 21 synapses"));
  EXPECT_EQ(network.CreateNeuron()->id, "X_N_10");
}

// Layers [A B] [H L] [O]; A->H and B->H weigh 1, the lateral L->H would
// bring L's 5 if L were computed first, and two synapses join H->O (the
// first weighs 1, the second 100). U stands in no layer.
std::string ForwardFixture() {
  using V3::testing::NeuronSpec;
  using V3::testing::SynapseSpec;
  const std::int32_t relu = 2;
  return NetworkFile(
      {NeuronSpec{"A", 0, relu, {}, {"H"}}, NeuronSpec{"B", 0, relu, {}, {"H"}},
       NeuronSpec{"H", 0, relu, {"A", "B", "L"}, {"O", "O"}}, NeuronSpec{"L", 5, relu, {}, {"H"}},
       NeuronSpec{"O", 0, relu, {"H", "H"}, {}}, NeuronSpec{"U", 0, relu, {}, {}}},
      {SynapseSpec{"S_a", "H", "O", 1.0}, SynapseSpec{"S_b", "H", "O", 100.0},
       SynapseSpec{"AH", "A", "H", 1.0}, SynapseSpec{"BH", "B", "H", 1.0},
       SynapseSpec{"LH", "L", "H", 1.0}},
      {{"A", "B"}, {"H", "L"}, {"O"}});
}

TEST(NeuroplasticNetworkTest, ForwardPassEdgeCases) {
  kestrune::testing::FakeClock clock;
  NeuroplasticNetwork network("T", clock);
  ASSERT_TRUE(network.LoadFromImage("fixture", ForwardFixture()));
  struct Case {
    const char* what;
    std::vector<double> input;
    double h;
    double o;
  };
  // H = A + B + 0 (L not computed yet); O reads H twice through S_a.
  const Case cases[] = {
      {"longer input is cut", {1, 2, 3}, 3, 6},
      {"shorter input leaves zeros", {1}, 1, 2},
      {"empty input", {}, 0, 0},
  };
  int passes = 0;
  for (const Case& c : cases) {
    EXPECT_THAT(network.ForwardPass(c.input), ElementsAre(c.o)) << c.what;
    ++passes;
    EXPECT_EQ(network.neurons.Find("H")->activation, c.h) << c.what;
    EXPECT_EQ(network.neurons.Find("L")->activation, 5.0) << "no incoming: f(bias)";
  }
  EXPECT_EQ(network.neurons.Find("L")->fireCount, passes);
  EXPECT_EQ(network.neurons.Find("U")->age, passes);
  EXPECT_EQ(network.neurons.Find("A")->age, passes);
  EXPECT_EQ(network.neurons.Find("U")->fireCount, 0);
  EXPECT_EQ(network.synapses.Find("S_a")->useCount, 2 * passes);
  EXPECT_EQ(network.synapses.Find("S_b")->useCount, 0);

  // The first synapse of the pair stays the one used after a save and load.
  NeuroplasticNetwork reloaded("T", clock);
  ASSERT_TRUE(reloaded.LoadFromImage("saved", network.SerializeImage()));
  EXPECT_THAT(reloaded.ForwardPass({1, 2}), ElementsAre(6.0));
  EXPECT_EQ(reloaded.synapses.Find("S_a")->useCount, 2 * passes + 2);
  EXPECT_EQ(reloaded.synapses.Find("S_b")->useCount, 0);
}

TEST(NeuroplasticNetworkTest, BuildingOperations) {
  kestrune::testing::FakeClock clock;
  NeuroplasticNetwork network("X", clock);
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(network.CreateSynapse("X_N_0", "X_N_9", 0.0)->weight, 0.0);
  }
  const std::size_t synapses = network.synapses.size();
  network.ConnectLayers(3, 0);
  network.ConnectLayers(0, 3);
  EXPECT_EQ(network.synapses.size(), synapses);

  network.RemoveNeuron("X_N_5");
  for (const auto& layer : network.layers) EXPECT_THAT(layer, ::testing::Not(::testing::Contains("X_N_5")));
  for (const auto& entry : network.neurons) {
    EXPECT_THAT(entry.value->incoming, ::testing::Not(::testing::Contains("X_N_5")));
    EXPECT_THAT(entry.value->outgoing, ::testing::Not(::testing::Contains("X_N_5")));
  }
  for (const auto& entry : network.synapses) {
    EXPECT_NE(entry.value->sourceId, "X_N_5");
    EXPECT_NE(entry.value->targetId, "X_N_5");
  }
  EXPECT_EQ(network.neuronsRemoved.load(), 1);

  // Two synapses X_N_0 -> X_N_8: removing one drops every matching entry.
  NeuroplasticNetwork pair("P", clock);
  V3::Synapse* first = pair.CreateSynapse("P_N_0", "P_N_8", 0.5);
  V3::Synapse* second = pair.CreateSynapse("P_N_0", "P_N_8", 0.7);
  EXPECT_EQ(pair.FindPairSynapse("P_N_0", "P_N_8"), first);
  const std::string second_id = second->id;
  pair.RemoveSynapse(first->id);
  EXPECT_EQ(pair.FindPairSynapse("P_N_0", "P_N_8"), pair.synapses.Find(second_id));
  EXPECT_THAT(pair.neurons.Find("P_N_0")->outgoing, ::testing::Not(::testing::Contains("P_N_8")));
  EXPECT_THAT(pair.neurons.Find("P_N_8")->incoming, ::testing::Not(::testing::Contains("P_N_0")));
}

TEST(NeurogenesisTest, ThresholdAndLayerIndex) {
  kestrune::testing::FakeClock clock;
  LogCapture log;
  NeuroplasticNetwork network("X", clock);
  network.Neurogenesis(0.2499, 1);
  EXPECT_EQ(network.neurons.size(), 10u);
  EXPECT_EQ(network.neuronsCreated.load(), 10);

  network.Neurogenesis(0.25, 1);  // exactly the threshold grows
  EXPECT_EQ(network.layers[1].size(), 4u);
  EXPECT_EQ(network.layers[1].back(), "X_N_10");  // the threshold miss took no id

  network.Neurogenesis(0.5, -5);
  EXPECT_EQ(network.layers[1].size(), 5u);

  log.Clear();
  network.Neurogenesis(0.5, 3);
  EXPECT_EQ(network.neurons.size(), 12u);
  EXPECT_THAT(log.Texts(LogCategory::service_main, LogLevel::WARN),
              ElementsAre("[NEUROGENESIS] Requested layer 3 but only 3 layers exist"));
  EXPECT_THAT(BrokenInvariants(network), IsEmpty());
}

TEST(NeurogenesisTest, AGrownNeuronIsWiredAndNamed) {
  for (int seed = 0; seed < 8; ++seed) {
    kestrune::testing::FakeClock clock;
    clock.Advance(std::chrono::nanoseconds(seed * 7919));
    LogCapture log;
    NeuroplasticNetwork network("X", clock);
    network.Neurogenesis(0.623456789, 1);
    const V3::Neuron* grown = network.neurons.Find(network.layers[1].back());
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(grown->incoming.size(), 1u) << seed;
    EXPECT_GE(grown->outgoing.size(), 1u) << seed;
    EXPECT_TRUE(grown->isAdaptive);
    EXPECT_EQ(grown->auxFactor1, 2.0);
    EXPECT_EQ(grown->name, "adaptive_11");
    const std::string line = log.Texts(LogCategory::service_main, LogLevel::INFO).at(0);
    EXPECT_EQ(line.rfind("[NEUROGENESIS] Added neuron X_N_10 in layer 1 (error=0.623457, incoming=",
                         0),
              0u)
        << line;
    EXPECT_THAT(BrokenInvariants(network), IsEmpty());

    log.Clear();
    network.Neurogenesis(0.5, 2);
    const std::string last = log.Texts(LogCategory::service_main, LogLevel::INFO).at(0);
    EXPECT_NE(last.find(", outgoing=0)"), std::string::npos) << last;
    // Only lateral synapses can leave a neuron of the last layer.
    for (const auto& target : network.neurons.Find(network.layers[2].back())->outgoing) {
      EXPECT_THAT(network.layers[2], ::testing::Contains(target));
    }
  }
}

TEST(PruningTest, SynapticPruningDecaysIdleSynapsesAndRemovesWeakOnes) {
  struct Case {
    const char* what;
    bool used;
    double weight;
    double retention;
    int runs;
    bool kept;
    double weight_after;
  };
  const Case cases[] = {
      {"used keeps its weight", true, 0.5, 0.0, 1, true, 0.5},
      {"idle decays 5 %", false, 0.5, 0.0, 1, true, 0.475},
      {"idle decays each run", false, 0.5, 0.0, 2, true, 0.45125},
      {"idle and weak is removed", false, 0.0105, 0.0, 1, false, 0.0},
      {"idle above the threshold after decay stays", false, 0.011, 0.0, 1, true, 0.01045},
      {"retention 0.1 is never removed", false, 0.001, 0.1, 3, true, 0.001 * 0.95 * 0.95 * 0.95},
      {"retention just below 0.1 is removed", false, 0.001, 0.0999, 1, false, 0.0},
  };
  for (const Case& c : cases) {
    kestrune::testing::FakeClock clock;
    LogCapture log;
    NeuroplasticNetwork network("X", clock);
    // Every other synapse is used so it stays; only the case's synapse may go.
    V3::Synapse* synapse = network.CreateSynapse("X_N_0", "X_N_9", c.weight);
    synapse->retention = c.retention;
    const std::string id = synapse->id;
    for (int run = 0; run < c.runs; ++run) {
      for (const auto& entry : network.synapses) {
        if (entry.value->id != id) entry.value->useCount = 1;
      }
      if (c.used) synapse->useCount = 3;
      network.SynapticPruning();
    }
    V3::Synapse* after = network.synapses.Find(id);
    EXPECT_EQ(after != nullptr, c.kept) << c.what;
    if (after != nullptr) {
      EXPECT_NEAR(after->weight, c.weight_after, 1e-15) << c.what;
      EXPECT_EQ(after->useCount, 0) << c.what;
    }
    EXPECT_EQ(network.pruneCycles.load(), c.kept ? 0u : 1u) << c.what;
    EXPECT_EQ(network.prunedSynapses.load(), c.kept ? 0u : 1u) << c.what;
    EXPECT_EQ(log.Texts(LogCategory::service_main, LogLevel::INFO),
              c.kept ? std::vector<std::string>{}
                     : std::vector<std::string>{"[PRUNING] Removed 1 weak synapses"})
        << c.what;
  }
}

TEST(PruningTest, NeuronalPruningScoresEveryNeuronAndRemovesOnlyIsolatedOnes) {
  kestrune::testing::FakeClock clock;
  NeuroplasticNetwork network("X", clock);
  struct Case {
    const char* what;
    std::int32_t age;
    std::int32_t fire;
    std::int32_t last_fired;
    int connections;
    bool isProtected;
    double importance;
    bool removed;
  };
  // importance = fire/(age+1)*0.5 + connections*0.3 + 1/(age-lastFired+1)*0.2
  const Case cases[] = {
      {"old, silent, isolated", 1000, 0, 0, 0, false, 0.2 / 1001.0, true},
      {"young", 50, 0, 0, 0, false, 0.2 / 51.0, false},
      {"protected", 1000, 0, 0, 0, true, 0.2 / 1001.0, false},
      {"connected", 1000, 0, 0, 1, false, 0.3 + 0.2 / 1001.0, false},
      {"busy", 1000, 1000, 1000, 0, false, 0.5 * 1000.0 / 1001.0 + 0.2, false},
      {"clamped to 1", 10, 10, 10, 3, false, 1.0, false},
      {"clamped to 0", 1000, -5000, 0, 0, false, 0.0, true},
      {"age at the limit", 100, 0, 0, 0, false, 0.2 / 101.0, true},
  };
  network.minPruneAge = 100;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    V3::Neuron* neuron = network.CreateNeuron();
    neuron->age = c.age;
    neuron->fireCount = c.fire;
    neuron->lastFiredAge = c.last_fired;
    neuron->isProtected = c.isProtected;
    for (int i = 0; i < c.connections; ++i) neuron->incoming.push_back("X_N_0");
    ids.push_back(neuron->id);
  }
  // The 5-3-2 neurons are connected and so never pruned.
  LogCapture log;
  network.NeuronalPruning();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const V3::Neuron* neuron = network.neurons.Find(ids[i]);
    EXPECT_EQ(neuron == nullptr, c.removed) << c.what;
    if (neuron != nullptr) {
      EXPECT_NEAR(neuron->importance, c.importance, 1e-12) << c.what;
    }
  }
  EXPECT_THAT(log.Texts(LogCategory::service_main), ElementsAre("[APOPTOSIS] 3 neurons removed"));
  EXPECT_EQ(network.prunedNeurons.load(), 3u);
  EXPECT_EQ(network.pruneCycles.load(), 1u);

  // A run that removes nothing still stores every importance.
  V3::Neuron* kept = network.neurons.Find(ids[1]);
  kept->importance = 0.77;
  log.Clear();
  network.NeuronalPruning();
  EXPECT_NEAR(kept->importance, 0.2 / 51.0, 1e-12);
  EXPECT_EQ(network.pruneCycles.load(), 1u);
  EXPECT_THAT(log.Texts(LogCategory::service_main), IsEmpty());
}

TEST(NeuralMigrationTest, InitializeWeightsDrawsSmallBiasesFromTheRandomDevice) {
  NeuralNetwork first;
  NeuralNetwork second;
  first.InitializeWeights();
  second.InitializeWeights();
  ASSERT_EQ(first.weightsInputHidden.size(), 20u);
  ASSERT_EQ(first.weightsInputHidden[0].size(), 20u);
  ASSERT_EQ(first.weightsHiddenOutput.size(), 20u);
  ASSERT_EQ(first.weightsHiddenOutput[0].size(), 5u);
  EXPECT_NE(first.weightsInputHidden, second.weightsInputHidden);
  for (const NeuralNetwork* n : {&first, &second}) {
    for (const double bias : n->hiddenBias) EXPECT_TRUE(bias != 0.0 && std::abs(bias) < 0.05);
    for (const double bias : n->outputBias) EXPECT_TRUE(bias != 0.0 && std::abs(bias) < 0.05);
  }
}

TEST(NeuralMigrationTest, MigrateFromV2BuildsTheProtected20205Network) {
  NeuralNetwork v2;
  v2.InitializeWeights();
  ScopedGlobalLevel level(LogLevel::DEBUG);
  LogCapture log;
  const auto migrated = V3::NeuralMigration::MigrateFromV2(v2);
  const NeuroplasticNetwork& n = *migrated;
  EXPECT_EQ(n.name(), "CHE_Main");
  ASSERT_EQ(n.layers.size(), 3u);
  ASSERT_EQ(n.layers[0].size(), 20u);
  ASSERT_EQ(n.layers[1].size(), 20u);
  ASSERT_EQ(n.layers[2].size(), 5u);
  EXPECT_EQ(n.neurons.size(), 45u);
  EXPECT_EQ(n.layers[0].front(), "CHE_Main_N_10");
  EXPECT_EQ(n.layers[1].front(), "CHE_Main_N_30");
  EXPECT_EQ(n.layers[2].back(), "CHE_Main_N_54");
  for (std::size_t l = 0; l < 3; ++l) {
    for (const auto& id : n.layers[l]) {
      const V3::Neuron& neuron = *n.neurons.Find(id);
      EXPECT_EQ(neuron.isProtected, l != 1) << id;
      EXPECT_EQ(neuron.auxFactor2, l == 1 ? 0.5 : 1.0) << id;
      EXPECT_EQ(neuron.activationType, ActivationType::SIGMOID) << id;
      if (l == 0) {
        EXPECT_EQ(neuron.outgoing.size(), 20u);
        EXPECT_TRUE(neuron.incoming.empty());
      }
      if (l == 2) {
        EXPECT_EQ(neuron.incoming.size(), 20u);
        EXPECT_TRUE(neuron.outgoing.empty());
      }
    }
  }
  ASSERT_EQ(n.synapses.size(), 500u);
  std::uint64_t expected = 21;
  for (const auto& entry : n.synapses) {
    EXPECT_EQ(entry.value->id, "CHE_Main_S_" + std::to_string(expected++));
    EXPECT_EQ(entry.value->retention, 0.8);
    EXPECT_LE(std::abs(entry.value->weight), 0.05);
  }
  EXPECT_EQ(n.synapses.Find("CHE_Main_S_21")->sourceId, "CHE_Main_N_10");
  EXPECT_EQ(n.synapses.Find("CHE_Main_S_21")->targetId, "CHE_Main_N_30");
  EXPECT_EQ(n.synapses.Find("CHE_Main_S_421")->sourceId, "CHE_Main_N_30");
  EXPECT_EQ(n.synapses.Find("CHE_Main_S_421")->targetId, "CHE_Main_N_50");
  EXPECT_EQ(n.growthErrorThreshold, 0.3);
  EXPECT_EQ(n.synapsePruneThreshold, 0.001);
  EXPECT_EQ(n.neuronPruneImportance, 0.01);
  EXPECT_EQ(n.minPruneAge, 1000);
  EXPECT_THAT(BrokenInvariants(n), IsEmpty());
  std::vector<std::string> migration;
  for (const auto& text : log.Texts(LogCategory::service_main)) {
    if (text.find("[MIGRATION]") != std::string::npos) migration.push_back(text);
  }
  EXPECT_THAT(migration,
              ElementsAre("\n[MIGRATION] Starting CHE v2 ??? v3 evolution...",
                          "[MIGRATION] Creating input layer (20 neurons)...",
                          "[MIGRATION] Creating hidden layer (20 neurons)...",
                          "[MIGRATION] Creating output layer (5 neurons)...",
                          "[MIGRATION] Creating synaptic connections...",
                          "[MIGRATION] Migration complete!",
                          "[MIGRATION] Network now has growth capability while preserving v2 "
                          "structure",
                          "[MIGRATION] Current: 20-20-5 architecture (45 neurons, 500 synapses)",
                          "[MIGRATION] Can grow to: unlimited neurons and connections!"));
}

}  // namespace
}  // namespace Kestrune::CHE
