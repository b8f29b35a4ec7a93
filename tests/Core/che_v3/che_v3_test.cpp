/*
 * Tests cover the version-3 network code: id generation, activation functions, the neuroplastic
 * network's build, forward pass, structural edits, growth and pruning, migration from the fixed
 * 20-20-5 network, and the evolving network that adds warmup, training, timed growth, pruning and
 * statistics. Every network runs on a FakeClock, so time-gated steps happen only when a test
 * advances it; the clock offset also sets the seed, as the per-row advances show. Hand-made
 * fixtures are written as images with NetworkFile and read back with LoadFromImage. LogCapture
 * records log lines for exact checks, and BrokenInvariants serves as a shared consistency check
 * after changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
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

// Each id is the prefix, an underscore and a counter that starts at zero and rises by one per
// call.
TEST(IdGeneratorTest, CountsFromZeroBehindItsPrefix) {
  IdGenerator ids("P");
  EXPECT_EQ(ids.Generate(), "P_0");
  EXPECT_EQ(ids.Generate(), "P_1");
}

// AdvancePast(n) makes the next id at least n + 1 and never lowers it: past 41 gives 42, past 7
// changes nothing, and past 43 when 44 is already next also changes nothing.
TEST(IdGeneratorTest, AdvancePastOnlyMovesForward) {
  IdGenerator ids("P");
  ids.AdvancePast(41);
  EXPECT_EQ(ids.Generate(), "P_42");
  ids.AdvancePast(7);  // never back
  EXPECT_EQ(ids.Generate(), "P_43");
  ids.AdvancePast(43);
  EXPECT_EQ(ids.Generate(), "P_44");
}

// Types are given as raw integers so that 7 and -1, which are outside the named types, can be
// tested; the expected values show that both fall back to tanh. Inputs of ±1000 check saturation
// without NaN. For example, type 3 maps -2 to -0.02 and -1000 to -10, a slope of 0.01 below zero;
// type 4 gives exp(x) - 1 below zero.
TEST(ActivationTest, EveryTypeAtAFewPointsWithoutNaN) {
  // Local copy of the tanh-based formula that supplies the expected values for type 6.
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
    // The cast lets integers with no named enumerator reach Activate.
    const double y = V3::Activate(static_cast<ActivationType>(c.type), c.x);
    EXPECT_FALSE(std::isnan(y)) << c.type << " at " << c.x;
    // A tolerance of 1e-12 allows for rounding differences in exp and tanh but catches any change
    // of formula.
    EXPECT_NEAR(y, c.expected, 1e-12) << c.type << " at " << c.x;
  }
}

// A network built with only a prefix and a clock starts as a wired 5-3-2 network. Neuron ids run
// from X_N_0 to X_N_9 layer by layer, and the 21 synapses (5*3 + 3*2) are S_0 to S_20.
TEST(NeuroplasticNetworkTest, AFreshNetworkHoldsTheWired532Network) {
  kestrune::testing::FakeClock clock;
  // The DEBUG level makes sure the birth line is recorded, whatever level it is logged at.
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
  // Only adjacent layers are fully connected: 15 input-to-hidden plus 6 hidden-to-output.
  ASSERT_EQ(network.synapses.size(), 21u);
  for (int i = 0; i <= 20; ++i) {
    EXPECT_NE(network.synapses.Find("X_S_" + std::to_string(i)), nullptr) << i;
  }
  // The creation counters count the initial build, which is why later ids continue from 10.
  EXPECT_EQ(network.neuronsCreated.load(), 10);
  EXPECT_EQ(network.synapsesCreated.load(), 21);
  EXPECT_THAT(BrokenInvariants(network), IsEmpty());
  EXPECT_THAT(log.Texts(LogCategory::service_main),
              ElementsAre("[BIRTH] Network born with 10 neurons and 21 synapses"));
  // The next neuron takes the counter's next value, X_N_10.
  EXPECT_EQ(network.CreateNeuron()->id, "X_N_10");
}

// Layers [A B] [H L] [O]; A->H and B->H weigh 1, the lateral L->H would
// bring L's 5 if L were computed first, and two synapses join H->O (the
// first weighs 1, the second 100). U stands in no layer.
std::string ForwardFixture() {
  using V3::testing::NeuronSpec;
  using V3::testing::SynapseSpec;
  // 2 is the type that ActivationTest shows as zero below zero and the identity above it.
  const std::int32_t relu = 2;
  // Neuron specs give id, bias, activation type, incoming ids and outgoing ids; synapse specs give
  // id, source, target and weight; the last argument lists the layers in order.
  return NetworkFile(
      {NeuronSpec{"A", 0, relu, {}, {"H"}}, NeuronSpec{"B", 0, relu, {}, {"H"}},
       NeuronSpec{"H", 0, relu, {"A", "B", "L"}, {"O", "O"}}, NeuronSpec{"L", 5, relu, {}, {"H"}},
       NeuronSpec{"O", 0, relu, {"H", "H"}, {}}, NeuronSpec{"U", 0, relu, {}, {}}},
      {SynapseSpec{"S_a", "H", "O", 1.0}, SynapseSpec{"S_b", "H", "O", 100.0},
       SynapseSpec{"AH", "A", "H", 1.0}, SynapseSpec{"BH", "B", "H", 1.0},
       SynapseSpec{"LH", "L", "H", 1.0}},
      {{"A", "B"}, {"H", "L"}, {"O"}});
}

// Trace of the first case: A=1 and B=2, and the third value is dropped because there are only two
// inputs. H = relu(1 + 2 + 1*0) = 3, because L is still 0 when H is computed. O = 3 + 3 = 6,
// because both of O's entries for H resolve to S_a.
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
  // Counts the passes, so the age, fire and use counters can be checked against it.
  int passes = 0;
  for (const Case& c : cases) {
    EXPECT_THAT(network.ForwardPass(c.input), ElementsAre(c.o)) << c.what;
    ++passes;
    EXPECT_EQ(network.neurons.Find("H")->activation, c.h) << c.what;
    // L has no incoming ids, so its activation is relu(bias) = 5 on every pass, computed after H
    // in the same layer.
    EXPECT_EQ(network.neurons.Find("L")->activation, 5.0) << "no incoming: f(bias)";
  }
  // L fires on each pass. U is in no layer and is never computed, yet its age still rises once per
  // pass like A's, so ages advance for every stored neuron.
  EXPECT_EQ(network.neurons.Find("L")->fireCount, passes);
  EXPECT_EQ(network.neurons.Find("U")->age, passes);
  EXPECT_EQ(network.neurons.Find("A")->age, passes);
  EXPECT_EQ(network.neurons.Find("U")->fireCount, 0);
  // Two lookups per pass, both landing on S_a; S_b is never chosen.
  EXPECT_EQ(network.synapses.Find("S_a")->useCount, 2 * passes);
  EXPECT_EQ(network.synapses.Find("S_b")->useCount, 0);

  // The first synapse of the pair stays the one used after a save and load.
  NeuroplasticNetwork reloaded("T", clock);
  // After a save and load, the pair lookup still picks S_a, so the synapse order and the use
  // counts both survive serialization: inputs 1 and 2 give 6 and add 2 more uses.
  ASSERT_TRUE(reloaded.LoadFromImage("saved", network.SerializeImage()));
  EXPECT_THAT(reloaded.ForwardPass({1, 2}), ElementsAre(6.0));
  EXPECT_EQ(reloaded.synapses.Find("S_a")->useCount, 2 * passes + 2);
  EXPECT_EQ(reloaded.synapses.Find("S_b")->useCount, 0);
}

// The forward pass resolves ids once and reuses that until the structure
// changes. After each kind of change made between two passes, the second
// pass must give what a copy loaded from the changed network gives on its
// first pass: the same outputs and the same synapses used.
TEST(NeuroplasticNetworkTest, APassAfterAChangeSeesTheChange) {
  // Each row builds a fresh network. Its first pass fills the cached id resolution, then the
  // change runs; the copy loaded from the changed network has never cached anything.
  kestrune::testing::FakeClock clock;
  struct Change {
    const char* what;
    std::function<void(NeuroplasticNetwork&)> apply;
  };
  const Change changes[] = {
      {"a grown neuron",
       [](NeuroplasticNetwork& n) {
         // A threshold of 0 makes sure an error of 1.0 triggers growth in hidden layer 1.
         n.growthErrorThreshold = 0.0;
         n.Neurogenesis(1.0, 1);
       }},
      {"a new synapse from an input to an output",
       [](NeuroplasticNetwork& n) { n.CreateSynapse(n.layers[0][0], n.layers[2][0], 2.0); }},
      {"a second synapse of a pair, found after the first",
       [](NeuroplasticNetwork& n) { n.CreateSynapse(n.layers[1][0], n.layers[2][0], 9.0); }},
      {"a removed synapse",
       [](NeuroplasticNetwork& n) { n.RemoveSynapse(n.synapses.begin()->value->id); }},
      {"a removed hidden neuron", [](NeuroplasticNetwork& n) { n.RemoveNeuron(n.layers[1][0]); }},
      {"a removed input neuron", [](NeuroplasticNetwork& n) { n.RemoveNeuron(n.layers[0][2]); }},
      {"a rebuilt structure",
       [](NeuroplasticNetwork& n) {
         // Tears down and rebuilds the default structure, so every id resolved before the change
         // is out of date.
         n.ClearStructure();
         n.InitializeMinimal();
       }},
      {"a loaded file",
       [](NeuroplasticNetwork& n) { ASSERT_TRUE(n.LoadFromImage("fixture", ForwardFixture())); }},
  };
  // Five values feed the five default inputs; the fixture has two inputs and ignores the rest.
  const std::vector<double> input = {0.3, -0.7, 1.2, 0.5, 2.0};
  for (const Change& change : changes) {
    // Advancing the clock before each row gives each network a different seed, so the rows differ
    // in their weights.
    clock.Advance(std::chrono::seconds(1));  // another seed for each row
    NeuroplasticNetwork network("X", clock);
    network.ForwardPass(input);
    change.apply(network);
    NeuroplasticNetwork copy("X", clock);
    // The captured che_engine lines are printed only if the copy fails to load.
    LogCapture log;
    ASSERT_TRUE(copy.LoadFromImage("copy", network.SerializeImage()))
        << change.what << " " << ::testing::PrintToString(log.Texts(LogCategory::che_engine));
    // Outputs are compared for exact equality, because both networks hold the same serialized
    // weights.
    EXPECT_EQ(network.ForwardPass(input), copy.ForwardPass(input)) << change.what;
    // Use counts also match only if both passes went through the same synapse for every pair,
    // including the first-of-pair rule.
    for (const auto& entry : network.synapses) {
      const V3::Synapse* same = copy.synapses.Find(entry.value->id);
      ASSERT_NE(same, nullptr) << change.what;
      EXPECT_EQ(entry.value->useCount, same->useCount) << change.what << " " << entry.value->id;
    }
  }
}

// Asking for a weight of 0.0 never yields a weight of 0; fifty tries make this unlikely to pass by
// chance.
TEST(NeuroplasticNetworkTest, BuildingOperations) {
  kestrune::testing::FakeClock clock;
  NeuroplasticNetwork network("X", clock);
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(network.CreateSynapse("X_N_0", "X_N_9", 0.0)->weight, 0.0);
  }
  const std::size_t synapses = network.synapses.size();
  // Layer index 3 does not exist among layers 0 to 2, so ConnectLayers in either direction adds no
  // synapse.
  network.ConnectLayers(3, 0);
  network.ConnectLayers(0, 3);
  EXPECT_EQ(network.synapses.size(), synapses);

  // Removing a neuron clears it from every layer, from every neuron's incoming and outgoing lists,
  // and from both ends of every synapse, and raises neuronsRemoved.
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
  // Input 0 and output 8 start with no synapse between them, so these two form a new pair.
  V3::Synapse* first = pair.CreateSynapse("P_N_0", "P_N_8", 0.5);
  V3::Synapse* second = pair.CreateSynapse("P_N_0", "P_N_8", 0.7);
  // The pair lookup returns the synapse that was created first.
  EXPECT_EQ(pair.FindPairSynapse("P_N_0", "P_N_8"), first);
  const std::string second_id = second->id;
  // After the first is removed, the lookup finds the second synapse, while both id lists lose
  // every entry for the pair, as the next checks pin.
  pair.RemoveSynapse(first->id);
  EXPECT_EQ(pair.FindPairSynapse("P_N_0", "P_N_8"), pair.synapses.Find(second_id));
  EXPECT_THAT(pair.neurons.Find("P_N_0")->outgoing, ::testing::Not(::testing::Contains("P_N_8")));
  EXPECT_THAT(pair.neurons.Find("P_N_8")->incoming, ::testing::Not(::testing::Contains("P_N_0")));
}

// Growth happens only when the error reaches growthErrorThreshold, here 0.25. A negative layer
// index lands in layer 1, and an index past the last layer only logs a warning.
TEST(NeurogenesisTest, ThresholdAndLayerIndex) {
  kestrune::testing::FakeClock clock;
  LogCapture log;
  NeuroplasticNetwork network("X", clock);
  // Just below the threshold: no neuron is added and the counter stays at 10.
  network.Neurogenesis(0.2499, 1);
  EXPECT_EQ(network.neurons.size(), 10u);
  EXPECT_EQ(network.neuronsCreated.load(), 10);

  // The new neuron is X_N_10, so the failed attempt above took no id.
  network.Neurogenesis(0.25, 1);  // exactly the threshold grows
  EXPECT_EQ(network.layers[1].size(), 4u);
  EXPECT_EQ(network.layers[1].back(), "X_N_10");  // the threshold miss took no id

  // Layer -5 grows into layer 1, which then holds 5 neurons.
  network.Neurogenesis(0.5, -5);
  EXPECT_EQ(network.layers[1].size(), 5u);

  log.Clear();
  // Layer 3 does not exist, so the count stays at 12 (10 plus the two grown above) and a WARN line
  // is logged.
  network.Neurogenesis(0.5, 3);
  EXPECT_EQ(network.neurons.size(), 12u);
  EXPECT_THAT(log.Texts(LogCategory::service_main, LogLevel::WARN),
              ElementsAre("[NEUROGENESIS] Requested layer 3 but only 3 layers exist"));
  EXPECT_THAT(BrokenInvariants(network), IsEmpty());
}

// Eight clock offsets give eight seeds; each grown neuron must come out wired in and marked
// adaptive whatever its random wiring.
TEST(NeurogenesisTest, AGrownNeuronIsWiredAndNamed) {
  for (int seed = 0; seed < 8; ++seed) {
    kestrune::testing::FakeClock clock;
    clock.Advance(std::chrono::nanoseconds(seed * 7919));
    LogCapture log;
    NeuroplasticNetwork network("X", clock);
    network.Neurogenesis(0.623456789, 1);
    // Growth appends the new neuron's id to the end of the layer.
    const V3::Neuron* grown = network.neurons.Find(network.layers[1].back());
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(grown->incoming.size(), 1u) << seed;
    EXPECT_GE(grown->outgoing.size(), 1u) << seed;
    EXPECT_TRUE(grown->isAdaptive);
    EXPECT_EQ(grown->auxFactor1, 2.0);
    // The name ends in 11 while the id ends in 10, so the two come from different counts.
    EXPECT_EQ(grown->name, "adaptive_11");
    // The error is printed with six significant digits, so 0.623456789 appears as 0.623457; only
    // the prefix is compared because the synapse counts vary with the seed.
    const std::string line = log.Texts(LogCategory::service_main, LogLevel::INFO).at(0);
    EXPECT_EQ(line.rfind("[NEUROGENESIS] Added neuron X_N_10 in layer 1 (error=0.623457, incoming=",
                         0),
              0u)
        << line;
    EXPECT_THAT(BrokenInvariants(network), IsEmpty());

    log.Clear();
    // Growing into layer 2, the last layer, leaves no later layer to connect to.
    network.Neurogenesis(0.5, 2);
    const std::string last = log.Texts(LogCategory::service_main, LogLevel::INFO).at(0);
    // The log line for a last-layer neuron reports zero outgoing synapses.
    EXPECT_NE(last.find(", outgoing=0)"), std::string::npos) << last;
    // Only lateral synapses can leave a neuron of the last layer.
    for (const auto& target : network.neurons.Find(network.layers[2].back())->outgoing) {
      EXPECT_THAT(network.layers[2], ::testing::Contains(target));
    }
  }
}

// Each run decays every idle synapse by 5% and then removes those below synapsePruneThreshold,
// unless their retention is at least 0.1. For example, 0.0105 decays to 0.009975 and goes, while
// 0.011 decays to 0.01045 and stays.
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
        // Pruning resets the use counts, so every other synapse is marked used again before each
        // run.
        if (entry.value->id != id) entry.value->useCount = 1;
      }
      // A used synapse keeps its weight: 3 uses mean no decay.
      if (c.used) synapse->useCount = 3;
      network.SynapticPruning();
    }
    V3::Synapse* after = network.synapses.Find(id);
    EXPECT_EQ(after != nullptr, c.kept) << c.what;
    if (after != nullptr) {
      EXPECT_NEAR(after->weight, c.weight_after, 1e-15) << c.what;
      // Every run resets the use count of every surviving synapse to zero.
      EXPECT_EQ(after->useCount, 0) << c.what;
    }
    // pruneCycles and prunedSynapses count only runs that removed something.
    EXPECT_EQ(network.pruneCycles.load(), c.kept ? 0u : 1u) << c.what;
    EXPECT_EQ(network.prunedSynapses.load(), c.kept ? 0u : 1u) << c.what;
    EXPECT_EQ(log.Texts(LogCategory::service_main, LogLevel::INFO),
              c.kept ? std::vector<std::string>{}
                     : std::vector<std::string>{"[PRUNING] Removed 1 weak synapses"})
        << c.what;
  }
}

// Every neuron gets a new importance score. Only a neuron that is unprotected, has no connections,
// is at least minPruneAge old and scores below neuronPruneImportance is removed. "busy" scores
// 0.5*1000/1001 + 0.2 because lastFired equals age. "clamped to 1" scores 0.4545 + 0.9 + 0.2 and
// is capped at 1. "clamped to 0" goes negative, is floored at 0 and is removed.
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
  // The "age at the limit" case, at exactly 100, is removed, so the age test includes the limit
  // itself.
  network.minPruneAge = 100;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    V3::Neuron* neuron = network.CreateNeuron();
    neuron->age = c.age;
    neuron->fireCount = c.fire;
    neuron->lastFiredAge = c.last_fired;
    neuron->isProtected = c.isProtected;
    // Only this neuron's incoming list is filled, which is enough for the score's connection
    // count.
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
  // Three removals: old and isolated, clamped to 0, and the one at the age limit.
  EXPECT_THAT(log.Texts(LogCategory::service_main), ElementsAre("[APOPTOSIS] 3 neurons removed"));
  EXPECT_EQ(network.prunedNeurons.load(), 3u);
  EXPECT_EQ(network.pruneCycles.load(), 1u);

  // A run that removes nothing still stores every importance.
  V3::Neuron* kept = network.neurons.Find(ids[1]);
  kept->importance = 0.77;
  log.Clear();
  network.NeuronalPruning();
  EXPECT_NEAR(kept->importance, 0.2 / 51.0, 1e-12);
  // A run that removes nothing adds no prune cycle and logs nothing.
  EXPECT_EQ(network.pruneCycles.load(), 1u);
  EXPECT_THAT(log.Texts(LogCategory::service_main), IsEmpty());
}

// Two separately built networks get different weights, so the weights do not come from a fixed
// seed. The matrices are 20×20 input-to-hidden and 20×5 hidden-to-output.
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
    // Every bias is nonzero and smaller than 0.05 in magnitude.
    for (const double bias : n->hiddenBias) EXPECT_TRUE(bias != 0.0 && std::abs(bias) < 0.05);
    for (const double bias : n->outputBias) EXPECT_TRUE(bias != 0.0 && std::abs(bias) < 0.05);
  }
}

// Neuron ids start at N_10 and synapse ids at S_21 because the default 5-3-2 build uses the first
// ids before migration replaces it. There are 500 synapses: 20*20 input-to-hidden and then 20*5
// hidden-to-output.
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
      // Only the hidden layer can be pruned; inputs and outputs are protected.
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
  // Ids come out consecutively, so iteration follows creation order.
  std::uint64_t expected = 21;
  for (const auto& entry : n.synapses) {
    EXPECT_EQ(entry.value->id, "CHE_Main_S_" + std::to_string(expected++));
    EXPECT_EQ(entry.value->retention, 0.8);
    EXPECT_LE(std::abs(entry.value->weight), 0.05);
  }
  EXPECT_EQ(n.synapses.Find("CHE_Main_S_21")->sourceId, "CHE_Main_N_10");
  EXPECT_EQ(n.synapses.Find("CHE_Main_S_21")->targetId, "CHE_Main_N_30");
  // S_421 = 21 + 400 is the first hidden-to-output synapse, created after all 400 input-to-hidden
  // ones.
  EXPECT_EQ(n.synapses.Find("CHE_Main_S_421")->sourceId, "CHE_Main_N_30");
  EXPECT_EQ(n.synapses.Find("CHE_Main_S_421")->targetId, "CHE_Main_N_50");
  // Migration sets its own growth and pruning settings; the evolving network below uses different
  // ones.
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


using V3::EvolvingNeuralNetwork;

// Keeps the service_main lines that start with the given prefix.
std::vector<std::string> Texts(const LogCapture& log, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& text : log.Texts(LogCategory::service_main)) {
    if (text.rfind(prefix, 0) == 0) out.push_back(text);
  }
  return out;
}

// Neuron and synapse ids carry the CHE_Main prefix, so the structure is the migrated network's,
// with synapses up to S_520 = 21 + 499. The name, the settings and the creation counters are the
// evolving network's own: its counters show its own default build of 10 neurons and 21 synapses,
// which is why its next ids are N_10 and S_21.
TEST(EvolvingNetworkTest, AFreshNetworkIsTheMigratedStructureWithItsOwnSettings) {
  kestrune::testing::FakeClock clock;
  ScopedGlobalLevel level(LogLevel::DEBUG);
  LogCapture log;
  EvolvingNeuralNetwork network(clock);
  EXPECT_EQ(network.name(), "CHE_Evolved");
  EXPECT_EQ(network.neurons.size(), 45u);
  EXPECT_EQ(network.synapses.size(), 500u);
  EXPECT_EQ(network.layers[0].front(), "CHE_Main_N_10");
  EXPECT_EQ(network.layers[2].back(), "CHE_Main_N_54");
  EXPECT_NE(network.synapses.Find("CHE_Main_S_520"), nullptr);
  for (const auto& entry : network.synapses) EXPECT_LE(std::abs(entry.value->weight), 0.05);
  EXPECT_EQ(network.growthErrorThreshold, 0.25);
  EXPECT_EQ(network.synapsePruneThreshold, 0.01);
  EXPECT_EQ(network.neuronPruneImportance, 0.1);
  EXPECT_EQ(network.minPruneAge, 100);
  EXPECT_EQ(network.neuronsCreated.load(), 10);
  EXPECT_EQ(network.neuronsRemoved.load(), 0);
  EXPECT_EQ(network.synapsesCreated.load(), 21);
  EXPECT_EQ(network.synapsesRemoved.load(), 0);
  EXPECT_TRUE(network.growthAllowed);
  EXPECT_FALSE(network.growthActive.load());
  EXPECT_EQ(network.warmupPredictions, 1000u);
  EXPECT_EQ(network.minSamplesBeforeGrowth, 10);
  EXPECT_EQ(network.samplesSinceGrowth.load(), 0);
  EXPECT_EQ(network.cumulativeError.load(), 0.0);
  EXPECT_THAT(BrokenInvariants(network), IsEmpty());
  // One birth of each network and one migration.
  EXPECT_EQ(Texts(log, "[BIRTH]").size(), 2u);
  EXPECT_EQ(Texts(log, "\n[MIGRATION] Starting").size(), 1u);
  EXPECT_EQ(network.CreateNeuron()->id, "CHE_Evolved_N_10");
  EXPECT_EQ(network.CreateSynapse("a", "b", 1.0)->id, "CHE_Evolved_S_21");
}

// Predict always returns 5 outputs, whatever the input length. Growth stays off through 1000
// predictions and turns on at the 1001st, and the one activation line records that count.
TEST(EvolvingNetworkTest, WarmUpAndSnapshots) {
  kestrune::testing::FakeClock clock;
  EvolvingNeuralNetwork network(clock);
  {
    ScopedGlobalLevel level(LogLevel::INFO);
    LogCapture log;
    EXPECT_EQ(network.Predict({}).size(), 5u);
    for (int i = 2; i <= 1000; ++i) network.Predict({1.0});
    EXPECT_FALSE(network.growthActive.load());
    network.Predict(std::vector<double>(30, 0.5));
    EXPECT_TRUE(network.growthActive.load());
    network.Predict({});
    EXPECT_THAT(Texts(log, "[EVOLUTION] Growth"),
                ElementsAre("[EVOLUTION] Growth capability activated after warmup (1001 "
                            "predictions)"));
    // At INFO no periodic snapshot line appears; those lines are logged at DEBUG.
    EXPECT_THAT(Texts(log, "[CHE EVOLUTION]["), IsEmpty());
  }
  EvolvingNeuralNetwork debug_network(clock);
  ScopedGlobalLevel level(LogLevel::DEBUG);
  LogCapture log;
  // A snapshot is logged every 200 predictions, so 450 predictions give two; the error is zero
  // because nothing was trained.
  for (int i = 1; i <= 450; ++i) debug_network.Predict({});
  EXPECT_THAT(Texts(log, "[CHE EVOLUTION]["),
              ElementsAre("[CHE EVOLUTION][predict] preds=200 avg_err=0.0000 max_err=0 growth=0/0 "
                          "cooldown_skips=0 prune_cycles=0 pruned_synapses=0 pruned_neurons=0 "
                          "reinforcement_updates=0 specialists=0",
                          "[CHE EVOLUTION][predict] preds=400 avg_err=0.0000 max_err=0 growth=0/0 "
                          "cooldown_skips=0 prune_cycles=0 pruned_synapses=0 pruned_neurons=0 "
                          "reinforcement_updates=0 specialists=0"));
}

// I -> H -> O with H a sigmoid and O a swish (trained with the sigmoid's
// derivative all the same).
std::string OneOneOne(double w1, double w2, double bias_h, double bias_o, std::int32_t type_o) {
  using V3::testing::NeuronSpec;
  using V3::testing::SynapseSpec;
  // Type 0 is the sigmoid and type 5 the swish, going by the ActivationTest cases.
  return NetworkFile({NeuronSpec{"I", 0.0, 0, {}, {"H"}}, NeuronSpec{"H", bias_h, 0, {"I"}, {"O"}},
                      NeuronSpec{"O", bias_o, type_o, {"H"}, {}}},
                     {SynapseSpec{"IH", "I", "H", w1}, SynapseSpec{"HO", "H", "O", w2}},
                     {{"I"}, {"H"}, {"O"}});
}

// One step at rate 0.01, computed by hand. The output delta uses o(1 - o) even though O is a
// swish. w2 is updated before the hidden delta, and the hidden delta then uses the updated w2, so
// the order of the updates affects the result.
TEST(EvolvingNetworkTest, OneTrainingStepMatchesTheHandComputedUpdate) {
  const double w1 = 0.4, w2 = -0.7, bh = 0.1, bo = -0.2, x = 0.8, t = 0.3;
  kestrune::testing::FakeClock clock;
  EvolvingNeuralNetwork network(clock);
  ASSERT_TRUE(network.LoadFromImage("hand", OneOneOne(w1, w2, bh, bo, 5)));
  network.Train({x}, {t}, 0.01);

  const double h = 1.0 / (1.0 + std::exp(-(bh + w1 * x)));
  const double z = bo + w2 * h;
  const double o = z / (1.0 + std::exp(-z));  // swish
  const double delta_o = (t - o) * o * (1.0 - o);
  const double w2_after = w2 + 0.01 * delta_o * h;
  const double bo_after = bo + 0.01 * delta_o;
  // Using w2 instead of w2_after here would change w1 and the bias of H, and the checks would
  // fail.
  const double delta_h = h * (delta_o * w2_after) * (1.0 - h);
  const double w1_after = w1 + 0.01 * delta_h * x;
  const double bh_after = bh + 0.01 * delta_h;
  EXPECT_DOUBLE_EQ(network.synapses.Find("HO")->weight, w2_after);
  EXPECT_DOUBLE_EQ(network.synapses.Find("IH")->weight, w1_after);
  EXPECT_DOUBLE_EQ(network.neurons.Find("O")->bias, bo_after);
  EXPECT_DOUBLE_EQ(network.neurons.Find("H")->bias, bh_after);
  EXPECT_NE(w1_after, w1);
  EXPECT_EQ(network.reinforcementUpdates.load(), 2u);
  EXPECT_EQ(network.trainingCycles.load(), 1u);
  // The training step leaves HO's use count at zero, even though its forward pass read HO.
  EXPECT_EQ(network.synapses.Find("HO")->useCount, 0);
  EXPECT_EQ(network.samplesSinceGrowth.load(), 1);
  // The error is that of the prediction before the update, over five
  // positions of which four are 0 on both sides.
  EXPECT_DOUBLE_EQ(network.cumulativeError.load(), std::sqrt((t - o) * (t - o) / 5.0));
}

// Weights are clamped to [-5, 5]: a huge target pushes w2 past ±5, and it ends exactly at the
// bound.
TEST(EvolvingNetworkTest, TrainingClampsWeightsAndSkipsMissingPairs) {
  kestrune::testing::FakeClock clock;
  struct Case {
    const char* what;
    double w2;
    double target;
    double expected_w2;
  };
  const Case cases[] = {{"past +5", 4.99, 1000.0, 5.0}, {"past -5", -4.99, -1000.0, -5.0}};
  for (const Case& c : cases) {
    EvolvingNeuralNetwork network(clock);
    ASSERT_TRUE(network.LoadFromImage("hand", OneOneOne(0.5, c.w2, 0.0, 0.0, 0)));
    network.Train({1.0}, {c.target}, 0.01);
    EXPECT_EQ(network.synapses.Find("HO")->weight, c.expected_w2) << c.what;
  }

  // H2 has no synapse to O: that pair takes no update and adds nothing to
  // H2's delta, so I -> H2 and H2's bias stay.
  using V3::testing::NeuronSpec;
  using V3::testing::SynapseSpec;
  const std::string file = NetworkFile(
      {NeuronSpec{"I", 0.0, 0, {}, {"H1", "H2"}}, NeuronSpec{"H1", 0.1, 0, {"I"}, {"O"}},
       NeuronSpec{"H2", 0.2, 0, {"I"}, {}}, NeuronSpec{"O", 0.0, 0, {"H1"}, {}}},
      {SynapseSpec{"IH1", "I", "H1", 0.3}, SynapseSpec{"IH2", "I", "H2", 0.4},
       SynapseSpec{"H1O", "H1", "O", 0.5}},
      {{"I"}, {"H1", "H2"}, {"O"}});
  EvolvingNeuralNetwork network(clock);
  ASSERT_TRUE(network.LoadFromImage("hand", file));
  network.Train({1.0}, {0.9}, 0.01);
  // H2 has no synapse to O, so its delta is zero and IH2 and its bias keep their values.
  EXPECT_EQ(network.synapses.Find("IH2")->weight, 0.4);
  EXPECT_EQ(network.neurons.Find("H2")->bias, 0.2);
  EXPECT_NE(network.synapses.Find("IH1")->weight, 0.3);
  EXPECT_EQ(network.reinforcementUpdates.load(), 3u);
}

// Rates of 0.01 and 0.5 give the same image; together with the hand-computed test, this shows the
// step always uses 0.01.
TEST(EvolvingNetworkTest, TheRateArgumentIsNotConsulted) {
  kestrune::testing::FakeClock clock;
  const std::string file = OneOneOne(0.4, -0.7, 0.1, -0.2, 5);
  EvolvingNeuralNetwork slow(clock);
  EvolvingNeuralNetwork fast(clock);
  ASSERT_TRUE(slow.LoadFromImage("a", file));
  ASSERT_TRUE(fast.LoadFromImage("b", file));
  slow.Train({0.8}, {0.3}, 0.01);
  fast.Train({0.8}, {0.3}, 0.5);
  EXPECT_EQ(slow.SerializeImage(), fast.SerializeImage());
}

// After warmup, growth and pruning depend on both samples and the clock. Pruning runs right after
// activation and then not again until 10 s have passed. Growth checks begin once more than ten
// samples have gathered since the last growth, and a growth 4 s after the previous one counts as a
// cooldown skip while one 5 s after succeeds. Targets of 10 keep the error high, because the
// outputs cannot reach them.
TEST(EvolvingNetworkTest, GrowthAndPruningFollowTheClock) {
  kestrune::testing::FakeClock clock;
  EvolvingNeuralNetwork network(clock);
  for (int i = 0; i < 1001; ++i) network.Predict({});
  ASSERT_TRUE(network.growthActive.load());
  const std::vector<double> input(20, 0.5);
  const std::vector<double> far(5, 10.0);
  // An idle weak synapse (output to input: no pass ever uses it) shows
  // each pruning run by its removal.
  const auto plant_weak = [&network] {
    // An idle weight of 0.0101 decays to 0.009595, below the 0.01 threshold, so each pruning run
    // removes it.
    return network.CreateSynapse(network.layers[2][0], network.layers[0][0], 0.0101)->id;
  };

  std::string weak = plant_weak();
  network.Train(input, far, 0.01);  // pruning runs at once after activation
  EXPECT_EQ(network.synapses.Find(weak), nullptr);
  EXPECT_EQ(network.pruneCycles.load(), 1u);
  weak = plant_weak();
  for (int step = 2; step <= 10; ++step) network.Train(input, far, 0.01);
  EXPECT_NE(network.synapses.Find(weak), nullptr);  // within 10 s: no pruning
  EXPECT_EQ(network.growthEvents.load(), 0u);
  EXPECT_EQ(network.samplesSinceGrowth.load(), 10);

  clock.Advance(std::chrono::seconds(10));
  // Growth resets the sample count, the accumulated error and the prediction count.
  network.Train(input, far, 0.01);  // the 11th step grows, and prunes again
  EXPECT_EQ(network.growthEvents.load(), 1u);
  EXPECT_EQ(network.growthChecks.load(), 1u);
  EXPECT_EQ(network.neurons.size(), 46u);
  EXPECT_EQ(network.samplesSinceGrowth.load(), 0);
  EXPECT_EQ(network.cumulativeError.load(), 0.0);
  EXPECT_EQ(network.predictionsSinceGrowth.load(), 0);
  EXPECT_EQ(network.synapses.Find(weak), nullptr);

  // Ten samples after the growth are not enough for another check.
  for (int step = 1; step <= 10; ++step) network.Train(input, far, 0.01);
  EXPECT_EQ(network.growthChecks.load(), 1u);
  const std::size_t synapses = network.synapses.size();
  clock.Advance(std::chrono::seconds(4));
  // Samples 11 and 12 each trigger a check; both fall inside the cooldown, and pruning does not
  // run within 10 s.
  network.Train(input, far, 0.01);
  network.Train(input, far, 0.01);
  EXPECT_EQ(network.growthChecks.load(), 3u);
  EXPECT_EQ(network.cooldownSkips.load(), 2u);
  EXPECT_EQ(network.neurons.size(), 46u);
  EXPECT_EQ(network.synapses.size(), synapses);

  clock.Advance(std::chrono::seconds(1));
  // 5 s after the growth the check succeeds and adds another neuron.
  network.Train(input, far, 0.01);
  EXPECT_EQ(network.growthEvents.load(), 2u);
  EXPECT_EQ(network.neurons.size(), 47u);
  EXPECT_THAT(BrokenInvariants(network), IsEmpty());
}

// Neuronal pruning removes the old, isolated neuron only when the neuron count of 46 exceeds
// baselineNeurons. The 10 s advance lets a second pruning run happen after the first one that ran
// right after activation.
TEST(EvolvingNetworkTest, NeuronalPruningWaitsForGrowthPastTheBaseline) {
  kestrune::testing::FakeClock clock;
  EvolvingNeuralNetwork network(clock);
  for (int i = 0; i < 1001; ++i) network.Predict({});
  V3::Neuron* isolated = network.CreateNeuron();  // old, silent, in no layer
  isolated->age = 5000;
  const std::string id = isolated->id;
  network.baselineNeurons = 46;
  // Empty input and target still pass through the pruning step.
  network.Train({}, {}, 0.01);
  EXPECT_NE(network.neurons.Find(id), nullptr);

  network.baselineNeurons = 45;
  clock.Advance(std::chrono::seconds(10));
  network.Train({}, {}, 0.01);
  EXPECT_EQ(network.neurons.Find(id), nullptr);
}

TEST(EvolvingNetworkTest, TrainingLogsEveryHundredCycles) {
  kestrune::testing::FakeClock clock;
  EvolvingNeuralNetwork network(clock);
  ScopedGlobalLevel level(LogLevel::DEBUG);
  LogCapture log;
  // 100 training cycles give exactly one progress line; only its prefix is fixed because the error
  // value varies.
  for (int i = 0; i < 100; ++i) network.Train({}, {}, 0.01);
  const auto lines = Texts(log, "[EVOLUTION] Neural network trained");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[EVOLUTION] Neural network trained cycles=100 cumulative_error=", 0),
            0u);
}

// Before warmup the stats report no evolution and growth as disabled. Afterwards they report
// neurons and synapses against the 45/500 baseline. One added neuron shows as 1/45 = 2.22222%,
// printed with six significant digits.
TEST(EvolvingNetworkTest, PrintEvolutionStats) {
  kestrune::testing::FakeClock clock;
  EvolvingNeuralNetwork network(clock);
  ScopedGlobalLevel level(LogLevel::DEBUG);
  LogCapture log;
  network.PrintEvolutionStats();
  EXPECT_THAT(log.Texts(LogCategory::service_main),
              ElementsAre("\n=== Evolution Statistics ===", "Original v2: 45 neurons, 500 synapses",
                          "Current v3: 45 neurons, 500 synapses",
                          "Network has not evolved yet (still warming up)", "Growth enabled: NO",
                          "Predictions since growth: 0"));

  // Ten extra input-to-output synapses raise the synapse count to 510 while the neuron count stays
  // the same.
  for (int i = 0; i < 10; ++i) network.CreateSynapse("CHE_Main_N_10", "CHE_Main_N_54", 0.5);
  for (int i = 0; i < 1001; ++i) network.Predict({});
  log.Clear();
  network.PrintEvolutionStats();
  EXPECT_THAT(log.Texts(LogCategory::service_main),
              ElementsAre("\n=== Evolution Statistics ===", "Original v2: 45 neurons, 500 synapses",
                          "Current v3: 45 neurons, 510 synapses", "Growth: +0 neurons (+0%)",
                          "        +10 synapses", "Growth enabled: YES",
                          "Predictions since growth: 1001"));

  // The new neuron is also put into hidden layer 1 before the next stats line.
  network.layers[1].push_back(network.CreateNeuron()->id);
  log.Clear();
  network.PrintEvolutionStats();
  EXPECT_THAT(log.Texts(LogCategory::service_main),
              ::testing::Contains("Growth: +1 neurons (+2.22222%)"));
}

}  // namespace
}  // namespace Kestrune::CHE
