// The network file: the layout byte by byte, round trips, loading of every
// format, and refusal of damaged and hostile files. This executable runs
// with an ASan allocation limit of 64 MiB, so any unchecked count that
// makes the reader allocate without bound fails the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "Core/che_v3/evolving_network.h"
#include "Core/che_v3/network_file.h"
#include "Core/che_v3/neural_network.h"
#include "tests/Core/che_v3/network_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

// Any allocation above 64 MiB fails this executable under ASan.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char*
kestrune_extra_asan_options() {
  // Under this limit, a count read from a hostile file that makes the reader allocate more than 64
  // MiB fails the run instead of passing silently.
  return "max_allocation_size_mb=64";
}

namespace Kestrune::CHE::V3 {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using testing::Bytes;
using testing::BrokenInvariants;
using testing::LogCapture;
using testing::ScopedGlobalLevel;

// Reads four bytes little-endian: the byte at at + 3 is the most significant, so 02 00 00 00 reads
// as 2. bytes.at throws if the read runs past the end.
std::uint32_t U32At(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// Reads eight bytes little-endian in the same way as U32At.
std::uint64_t U64At(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

double F64At(const std::string& bytes, std::size_t at) {
  // The 64 bits are copied into a double with memcpy, so the value is the IEEE bit pattern stored
  // in the file.
  const std::uint64_t bits = U64At(bytes, at);
  double v = 0;
  std::memcpy(&v, &bits, 8);
  return v;
}

// A tiny version-2 file written field by field.
std::string GoldenV2() {
  // The header layout is as follows. The version is at 0 and the counts at 4, 12 and 20. The three
  // thresholds are at 28, 36 and 44, and minPruneAge at 52. The rates are at 56 and 64, the
  // intervals at 72, 76 and 80, and the baselines at 84 and 92. The four counters fill 100 to 115,
  // and the first text starts at 116. A text is an eight-byte length followed by its bytes.
  Bytes b;
  b.I32(2);                      // version
  b.U64(3).U64(2).U64(3);        // neuron, synapse and layer counts
  b.F64(0.35);                   // growthErrorThreshold
  b.F64(0.02);                   // synapsePruneThreshold
  b.F64(0.15);                   // neuronPruneImportance
  b.I32(250);                    // minPruneAge
  b.F64(0.03);                   // spareRate
  b.F64(0.2);                    // spareRatio
  b.U32(6000);                   // growthCooldownMs
  b.U32(12000);                  // pruneIntervalMs
  b.U32(30000);                  // spareIntervalMs
  b.U64(7);                      // baselineNeurons
  b.U64(9);                      // baselineSynapses
  b.I32(13).I32(4).I32(27).I32(6);  // neurons created/removed, synapses created/removed
  // neuron G_N_0: the input
  b.Text("G_N_0");               // id
  b.F64(0.5);                    // activation
  b.F64(-0.125);                 // bias
  b.F64(2.0);                    // auxFactor1
  b.F64(0.75);                   // importance
  b.F64(0.5);                    // auxFactor2
  b.I32(40).I32(39).I32(38);     // age, fireCount, lastFiredAge
  b.Byte(1);                     // isProtected
  b.Byte(0);                     // isAdaptive
  b.I32(9);                      // activationType (out of range, kept)
  b.U64(0).U64(1);               // incoming and outgoing counts
  b.Text("G_N_1");               // outgoing[0]
  b.Text("input_0");             // name
  b.Text("lbl");                 // auxLabel
  // neuron G_N_1: hidden
  b.Text("G_N_1").F64(0.25).F64(0.0625).F64(1.0).F64(0.5).F64(1.0);
  b.I32(40).I32(40).I32(39).Byte(0).Byte(1).I32(5);
  // These are the hidden neuron's fields in the same order as the input neuron's: one incoming
  // (G_N_0), one outgoing (G_N_2), a name, and an empty auxLabel.
  b.U64(1).U64(1).Text("G_N_0").Text("G_N_2").Text("adaptive_11").Text("");
  // neuron G_N_2: output
  b.Text("G_N_2").F64(0.625).F64(0.03125).F64(1.0).F64(0.5).F64(1.0);
  b.I32(40).I32(40).I32(39).Byte(1).Byte(0).I32(0);
  b.U64(1).U64(0).Text("G_N_1").Text("output_0").Text("");
  // synapse G_S_0: G_N_0 -> G_N_1
  b.Text("G_S_0").Text("G_N_0").Text("G_N_1");  // id, sourceId, targetId
  b.F64(0.875);                  // weight
  b.F64(1.5);                    // auxFactor
  b.F64(0.8);                    // retention
  b.I32(3);                      // stepMark
  b.I32(17);                     // useCount
  b.I64(-42);                    // auxValue
  // synapse G_S_1: G_N_1 -> G_N_2
  b.Text("G_S_1").Text("G_N_1").Text("G_N_2").F64(-0.25).F64(1.0).F64(0.0).I32(0).I32(1).I64(0);
  // layers
  b.U64(1).Text("G_N_0");
  b.U64(1).Text("G_N_1");
  b.U64(1).Text("G_N_2");
  return b.str();
}

// The same network in version 1: no intervals and no baselines.
std::string GoldenV1() {
  // Keeps bytes 4 to 71 (the counts, thresholds, minPruneAge and rates). It drops the 28 bytes
  // from 72 to 99 (three intervals and two baselines) and keeps everything from 100 on. The
  // version-1 file is therefore 28 bytes shorter.
  const std::string v2 = GoldenV2();
  Bytes head;
  head.I32(1);
  return head.str() + v2.substr(4, 72 - 4) + v2.substr(100);
}

TEST(NetworkFileTest, GoldenVersion2LoadsEveryFieldAndSavesBackTheSameBytes) {
  kestrune::testing::FakeClock clock;
  NeuroplasticNetwork network("G", clock);
  const std::string golden = GoldenV2();
  ASSERT_TRUE(network.LoadFromImage("golden", golden));

  EXPECT_EQ(network.growthErrorThreshold, 0.35);
  EXPECT_EQ(network.synapsePruneThreshold, 0.02);
  EXPECT_EQ(network.neuronPruneImportance, 0.15);
  EXPECT_EQ(network.minPruneAge, 250);
  EXPECT_EQ(network.spareRate, 0.03);
  EXPECT_EQ(network.spareRatio, 0.2);
  EXPECT_EQ(network.growthCooldownMs, 6000u);
  EXPECT_EQ(network.pruneIntervalMs, 12000u);
  EXPECT_EQ(network.spareIntervalMs, 30000u);
  EXPECT_EQ(network.baselineNeurons, 7u);
  EXPECT_EQ(network.baselineSynapses, 9u);
  EXPECT_EQ(network.neuronsCreated.load(), 13);
  EXPECT_EQ(network.neuronsRemoved.load(), 4);
  EXPECT_EQ(network.synapsesCreated.load(), 27);
  EXPECT_EQ(network.synapsesRemoved.load(), 6);
  EXPECT_THAT(network.layers, ElementsAre(ElementsAre("G_N_0"), ElementsAre("G_N_1"),
                                          ElementsAre("G_N_2")));
  const Neuron& n = *network.neurons.Find("G_N_0");
  struct Field {
    const char* name;
    double actual;
    double expected;
  };
  const Field fields[] = {
      {"activation", n.activation, 0.5},       {"bias", n.bias, -0.125},
      {"auxFactor1", n.auxFactor1, 2.0},       {"importance", n.importance, 0.75},
      {"auxFactor2", n.auxFactor2, 0.5},       {"age", double(n.age), 40},
      {"fireCount", double(n.fireCount), 39},  {"lastFiredAge", double(n.lastFiredAge), 38},
      {"isProtected", double(n.isProtected), 1}, {"isAdaptive", double(n.isAdaptive), 0},
      {"activationType", double(static_cast<std::int32_t>(n.activationType)), 9},
      {"incoming", double(n.incoming.size()), 0},
  };
  for (const Field& f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;
  EXPECT_THAT(n.outgoing, ElementsAre("G_N_1"));
  EXPECT_EQ(n.name, "input_0");
  EXPECT_EQ(n.auxLabel, "lbl");
  EXPECT_TRUE(network.neurons.Find("G_N_1")->isAdaptive);
  const Synapse& s = *network.synapses.Find("G_S_0");
  EXPECT_EQ(s.sourceId, "G_N_0");
  EXPECT_EQ(s.targetId, "G_N_1");
  EXPECT_EQ(s.weight, 0.875);
  EXPECT_EQ(s.auxFactor, 1.5);
  EXPECT_EQ(s.retention, 0.8);
  EXPECT_EQ(s.stepMark, 3);
  EXPECT_EQ(s.useCount, 17);
  EXPECT_EQ(s.auxValue, -42);
  EXPECT_THAT(BrokenInvariants(network), IsEmpty());

  // Saving gives back the golden bytes exactly, including the out-of-range activation type and the
  // stored baselines.
  EXPECT_EQ(network.SerializeImage(), golden);
  // Type 9 computes tanh and stays 9.
  network.ForwardPass({1.0});
  EXPECT_EQ(static_cast<std::int32_t>(network.neurons.Find("G_N_0")->activationType), 9);
}

TEST(NetworkFileTest, Version1LoadsWithDefaultIntervalsAndSavesAsVersion2) {
  kestrune::testing::FakeClock clock;
  NeuroplasticNetwork network("G", clock);
  ASSERT_TRUE(network.LoadFromImage("v1", GoldenV1()));
  // A version-1 load takes the default intervals. It sets the baselines to the counts it loaded, 3
  // neurons and 2 synapses.
  EXPECT_EQ(network.growthCooldownMs, 5000u);
  EXPECT_EQ(network.pruneIntervalMs, 10000u);
  EXPECT_EQ(network.spareIntervalMs, 15000u);
  EXPECT_EQ(network.baselineNeurons, 3u);
  EXPECT_EQ(network.baselineSynapses, 2u);
  const std::string saved = network.SerializeImage();
  EXPECT_EQ(U32At(saved, 0), 2u);
  // Offset 80 is spareIntervalMs, and 84 and 92 are the two baselines of the version-2 header.
  EXPECT_EQ(U32At(saved, 80), 15000u);
  EXPECT_EQ(U64At(saved, 84), 3u);
  EXPECT_EQ(U64At(saved, 92), 2u);
  // The body from 100 in the saved file equals the version-1 body from 72, so only the header was
  // widened.
  EXPECT_EQ(saved.substr(100), GoldenV1().substr(72));
}

TEST(NetworkFileTest, AFreshEngineNetworkHasTheKnownSizeAndHeader) {
  kestrune::testing::FakeClock clock;
  EvolvingNeuralNetwork network(clock);
  const std::string image = network.SerializeImage();
  // A fresh engine network has 45 neurons, 500 synapses and 3 layers, with zero baselines. Its
  // counters are 10 neurons and 21 synapses created and none removed. The first text length is the
  // length of its first neuron id.
  EXPECT_EQ(image.size(), 79421u);
  EXPECT_EQ(U32At(image, 0), 2u);
  EXPECT_EQ(U64At(image, 4), 45u);
  EXPECT_EQ(U64At(image, 12), 500u);
  EXPECT_EQ(U64At(image, 20), 3u);
  EXPECT_EQ(F64At(image, 28), 0.25);
  EXPECT_EQ(F64At(image, 36), 0.01);
  EXPECT_EQ(F64At(image, 44), 0.1);
  EXPECT_EQ(U32At(image, 52), 100u);
  EXPECT_EQ(F64At(image, 56), 0.01);
  EXPECT_EQ(F64At(image, 64), 0.1);
  EXPECT_EQ(U32At(image, 72), 5000u);
  EXPECT_EQ(U32At(image, 76), 10000u);
  EXPECT_EQ(U32At(image, 80), 20000u);
  EXPECT_EQ(U64At(image, 84), 0u);
  EXPECT_EQ(U64At(image, 92), 0u);
  EXPECT_EQ(U32At(image, 100), 10u);
  EXPECT_EQ(U32At(image, 104), 0u);
  EXPECT_EQ(U32At(image, 108), 21u);
  EXPECT_EQ(U32At(image, 112), 0u);
  EXPECT_EQ(U64At(image, 116), std::string("CHE_Main_N_10").size());
}

TEST(NetworkFileTest, LoadedNetworksSaveBackByteIdentical) {
  kestrune::testing::FakeClock clock;
  EvolvingNeuralNetwork grown(clock);
  // Each of the 300 growth calls is expected to add a neuron, which the check after the loop
  // bounds at 345 or more.
  for (int i = 0; i < 300; ++i) grown.Neurogenesis(1.0, 1);
  grown.ForwardPass(std::vector<double>(20, 0.3));
  for (EvolvingNeuralNetwork* never_loaded : {&grown}) {
    const std::string first = never_loaded->SerializeImage();
    EvolvingNeuralNetwork second(clock);
    ASSERT_TRUE(second.LoadFromImage("first", first));
    const std::string resaved = second.SerializeImage();
    ASSERT_EQ(resaved.size(), first.size());
    // Only the two baselines (bytes 84 to 99), set by the load, differ.
    EXPECT_EQ(resaved.substr(0, 84), first.substr(0, 84));
    EXPECT_EQ(resaved.substr(100), first.substr(100));
    EXPECT_EQ(U64At(resaved, 84), second.neurons.size());
    EXPECT_EQ(U64At(resaved, 92), second.synapses.size());
    // A second round trip must be byte-identical, because its baselines already equal its counts.
    EvolvingNeuralNetwork third(clock);
    ASSERT_TRUE(third.LoadFromImage("second", resaved));
    EXPECT_EQ(third.SerializeImage(), resaved);
    EXPECT_THAT(BrokenInvariants(third), IsEmpty());
  }
  EXPECT_GE(grown.neurons.size(), 345u);
}

TEST(NetworkFileTest, IdsAfterAReloadStayUnique) {
  kestrune::testing::FakeClock clock;
  TempDir folder;
  const std::string path = (folder / "neural_network.dat").string();
  EvolvingNeuralNetwork first(clock);
  first.Neurogenesis(1.0, 1);
  first.Neurogenesis(1.0, 1);
  // The hidden layer starts with 20 neurons (20 + 20 + 5 = 45), so entries 20 and 21 are the two
  // neurons just grown.
  const std::vector<std::string> grown = {first.layers[1][20], first.layers[1][21]};
  ASSERT_TRUE(first.SaveToFile(path));

  EvolvingNeuralNetwork second(clock);
  ASSERT_TRUE(second.LoadWeights(path));
  const auto neighbours = [&second](const std::string& id) {
    const Neuron& n = *second.neurons.Find(id);
    return std::make_pair(n.incoming, n.outgoing);
  };
  const auto before_0 = neighbours(grown[0]);
  const auto before_1 = neighbours(grown[1]);
  // 14 is the length of "CHE_Evolved_S_", so substr(14) is the numeric suffix. This finds the
  // highest synapse number the reload brought in.
  std::uint64_t highest_synapse = 0;
  for (const auto& entry : second.synapses) {
    const std::string& id = entry.value->id;
    if (id.rfind("CHE_Evolved_S_", 0) == 0) {
      highest_synapse = std::max<std::uint64_t>(highest_synapse, std::stoull(id.substr(14)));
    }
  }
  const std::size_t synapses_before = second.synapses.size();
  second.Neurogenesis(1.0, 1);
  const std::string added = second.layers[1].back();
  // The next neuron id continues after the 10 + 2 created before the save, and the total is 45 + 3
  // = 48.
  EXPECT_EQ(added, "CHE_Evolved_N_12");
  EXPECT_EQ(second.neurons.size(), 48u);
  for (const auto& entry : second.synapses) {
    const std::string& id = entry.value->id;
    if (entry.value->sourceId == added || entry.value->targetId == added) {
      // Each synapse of the new neuron must be numbered above every loaded one, so a new id can
      // never repeat a reloaded id.
      EXPECT_GT(std::stoull(id.substr(14)), highest_synapse) << id;
    }
  }
  EXPECT_GT(second.synapses.size(), synapses_before);
  // The earlier grown neurons keep every connection (new lateral ones may
  // only be added to their lists).
  for (const auto& [id, before] : {std::make_pair(grown[0], before_0), std::make_pair(grown[1], before_1)}) {
    const auto after = neighbours(id);
    for (const auto& n : before.first) EXPECT_THAT(after.first, ::testing::Contains(n));
    for (const auto& n : before.second) EXPECT_THAT(after.second, ::testing::Contains(n));
  }
  EXPECT_THAT(BrokenInvariants(second), IsEmpty());
}

// An older-format file: sizes 20, 20, 5 and then 525 doubles.
std::string OlderFile(std::uint64_t output = 5) {
  // Three eight-byte sizes and 525 doubles make 24 + 4200 = 4224 bytes, which is checked below.
  // 525 = 20 * 20 + 20 * 5 + 20 + 5.
  Bytes b;
  b.U64(20).U64(20).U64(output);
  for (int i = 0; i < 525; ++i) b.F64(0.001 * i);
  return b.str();
}

struct Logged {
  LogLevel level;
  std::string text;
};

// Keeps service_main and che_engine lines in order and skips the [MIGRATION] and [BIRTH] ones, so
// each case lists only the remaining lines.
std::vector<std::string> NetworkLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.Entries()) {
    if (e.category == LogCategory::service_main || e.category == LogCategory::che_engine) {
      if (e.text.find("[MIGRATION]") != std::string::npos ||
          e.text.find("[BIRTH]") != std::string::npos) {
        continue;
      }
      out.push_back(e.text);
    }
  }
  return out;
}

TEST(NetworkFileTest, LoadWeightsOnEveryKindOfFile) {
  kestrune::testing::FakeClock clock;
  // DEBUG is needed so that every line of the expected lists reaches the capture.
  ScopedGlobalLevel level(LogLevel::DEBUG);
  std::string valid;
  {
    EvolvingNeuralNetwork source(clock);
    valid = source.SerializeImage();
  }
  const std::string older = OlderFile();
  ASSERT_EQ(older.size(), 4224u);
  // result is what LoadWeights returns. changed says whether the network's image differs
  // afterwards. rewritten says the file on disk was replaced by a version-2 save.
  struct Case {
    const char* what;
    std::optional<std::string> file;
    bool result;
    bool changed;
    std::vector<std::string> lines;  // with "@" standing for the path
    bool rewritten = false;
  };
  // An empty file reads as header value 0, and four bytes of 3 read as version 3. The two broken
  // older files fail their size or length check. Only the intact older file is migrated and
  // written back in place.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, false,
       {"[EVOLUTION] No existing weights file found, starting fresh"}},
      {"empty file", std::string(), false, false,
       {"[EVOLUTION] Unrecognized network file header value 0; attempting v3 load",
        "[EVOLVING_NN] Unsupported file version: 0",
        "[EVOLUTION] Starting with fresh v2-compatible network"}},
      {"version 3", std::string("\x03\0\0\0", 4), false, false,
       {"[EVOLUTION] Unrecognized network file header value 3; attempting v3 load",
        "[EVOLVING_NN] Unsupported file version: 3",
        "[EVOLUTION] Starting with fresh v2-compatible network"}},
      {"older file", older, true, true,
       {"[EVOLUTION] Detected v2 neural network file, migrating to v3...",
        "[EVOLUTION] Successfully migrated v2 network to v3!",
        "[EVOLUTION] Your existing learning has been preserved!",
        "[EVOLVING_NN] Saved network to @", "[EVOLVING_NN] Neurons: 45, Synapses: 500",
        "[EVOLUTION] Saved as v3 format for future loads"},
       true},
      {"older sizes 20/20/4", OlderFile(4), false, false,
       {"[EVOLUTION] Detected v2 neural network file, migrating to v3...",
        "[EVOLUTION] v2 network file could not be read (sizes or length differ); not migrated",
        "[EVOLUTION] Starting with fresh v2-compatible network"}},
      {"older cut to 4000 bytes", older.substr(0, 4000), false, false,
       {"[EVOLUTION] Detected v2 neural network file, migrating to v3...",
        "[EVOLUTION] v2 network file could not be read (sizes or length differ); not migrated",
        "[EVOLUTION] Starting with fresh v2-compatible network"}},
      {"valid version 2", valid, true, true,
       {"[EVOLVING_NN] Loaded network from @", "[EVOLVING_NN] Neurons: 45, Synapses: 500",
        "[EVOLVING_NN] Total created: 10 neurons, 21 synapses",
        "[EVOLVING_NN] Network has evolved through 10 net neuron additions",
        "[EVOLUTION] Loaded existing v3 evolved network (version 2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    const fs::path path = folder / "neural_network.dat";
    if (c.file) WriteFile(path, *c.file);
    EvolvingNeuralNetwork network(clock);
    // The fresh image is compared afterwards. The valid case counts as changed because the load
    // sets the baselines from 0 to 45 and 500.
    const std::string before = network.SerializeImage();
    LogCapture log;
    EXPECT_EQ(network.LoadWeights(path.string()), c.result);
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      // Every "@" in an expected line is replaced by this case's file path.
      if (const auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, path.string());
      expected.push_back(line);
    }
    EXPECT_EQ(NetworkLines(log), expected);
    EXPECT_EQ(network.SerializeImage() != before, c.changed);
    if (c.rewritten) {
      const std::string now = ReadFile(path);
      EXPECT_EQ(U32At(now, 0), 2u);
      // The migrated file must now be a version-2 image of exactly the fresh engine network's
      // size.
      EXPECT_EQ(now.size(), 79421u);
    } else if (c.file) {
      // A load that does not rewrite must leave the file's bytes as they were.
      EXPECT_EQ(ReadFile(path), *c.file);
    }
    // No temporary file may be left next to the data file, whatever the outcome.
    EXPECT_THAT(kestrune::testing::TemporaryFilesBeside(path), IsEmpty());
  }
}

// What a refused image must leave behind: false, one ERROR line of the
// damage (or of the version, for fewer than 4 bytes), the network as it was.
void ExpectRefused(EvolvingNeuralNetwork& network, const std::string& image,
                   const std::string& what) {
  // The image is snapshotted first, so the check after the load shows that a refused load left
  // every byte of the network unchanged.
  const std::string before = network.SerializeImage();
  LogCapture log;
  EXPECT_FALSE(network.LoadFromImage("f", image)) << what;
  const auto errors = log.Texts(LogCategory::che_engine, LogLevel::ERROR);
  ASSERT_EQ(errors.size(), 1u) << what;
  // Fewer than 4 bytes cannot hold a version, so these images, the empty one included, report
  // version 0.
  if (image.size() < 4) {
    EXPECT_EQ(errors[0], "[EVOLVING_NN] Unsupported file version: 0") << what;
  } else {
    EXPECT_EQ(errors[0].rfind("[EVOLVING_NN] Damaged network file f: ", 0), 0u)
        << what << ": " << errors[0];
  }
  EXPECT_EQ(network.SerializeImage(), before) << what;
}

std::string WithU64At(std::string image, std::size_t at, std::uint64_t value) {
  // This is the little-endian counterpart of U64At. The image is taken by value, so the golden
  // string is left unchanged.
  for (int i = 0; i < 8; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return image;
}

TEST(NetworkFileTest, DamagedAndHostileFilesAreRefusedWithoutChangingTheNetwork) {
  kestrune::testing::FakeClock clock;
  EvolvingNeuralNetwork network(clock);
  const std::string golden = GoldenV2();
  // Every proper prefix of the golden file, from 0 bytes to one byte short, must be refused.
  for (std::size_t n = 0; n < golden.size(); ++n) {
    ExpectRefused(network, golden.substr(0, n), "golden prefix " + std::to_string(n));
  }
  // Every prefix of a 5-3-2 file through the parser, every 7th through the
  // whole load (each refusal is an ERROR line, which also reaches syslog).
  const std::string small = NeuroplasticNetwork("S", clock).SerializeImage();
  for (std::size_t n = 0; n < small.size(); ++n) {
    NetworkFileImage image;
    std::string reason;
    // A prefix of 0 to 3 bytes is an unsupported version, and anything longer but incomplete is
    // damaged.
    const NetworkFileParse expected =
        n < 4 ? NetworkFileParse::kUnsupportedVersion : NetworkFileParse::kDamaged;
    EXPECT_EQ(ParseNetworkFile(small.substr(0, n), image, reason), expected) << n;
    if (n % 7 == 0) ExpectRefused(network, small.substr(0, n), "5-3-2 prefix " + std::to_string(n));
  }
  const std::string fresh = network.SerializeImage();
  // Every 97th prefix of the 79421-byte engine image goes through the full refusal check.
  for (std::size_t n = 0; n < fresh.size(); n += 97) {
    ExpectRefused(network, fresh.substr(0, n), "engine prefix " + std::to_string(n));
  }

  // Offsets in the golden file: counts at 4, 12 and 20; the first text
  // length at 116; the first neuron's outgoing count at 116 + 13 + 40 + 12 + 2 + 4 + 8.
  const std::size_t first_outgoing_count = 116 + 13 + 40 + 12 + 2 + 4 + 8;
  const std::size_t first_incoming_count = first_outgoing_count - 8;
  ASSERT_EQ(U64At(golden, first_outgoing_count), 1u);
  struct Case {
    const char* what;
    std::string image;
    std::string reason;
  };
  // Each oversized count must be refused with its value in the reason, before any allocation of
  // that size. The last layer entry "G_N_2" takes the final 13 bytes, so its length field is at
  // size - 13, and 6 asks for one byte more than the 5 left.
  std::vector<Case> cases = {
      {"neuron count 2^63", WithU64At(golden, 4, 1ULL << 63), "neuron count 9223372036854775808"},
      {"synapse count 2^40", WithU64At(golden, 12, 1ULL << 40), "synapse count 1099511627776"},
      {"layer count 2", WithU64At(golden, 20, 2), "layer count 2, expected 3"},
      {"layer count 4", WithU64At(golden, 20, 4), "layer count 4, expected 3"},
      {"layer count 2^64-1", WithU64At(golden, 20, ~0ULL), "layer count 18446744073709551615"},
      {"text length 2^64-1", WithU64At(golden, 116, ~0ULL), "neuron id length 18446744073709551615"},
      {"text one byte past the end",
       WithU64At(golden, golden.size() - 13, 6), "layer entry length 6 exceeds the 5 bytes left"},
      {"incoming count 2^62", WithU64At(golden, first_incoming_count, 1ULL << 62),
       "incoming count 4611686018427387904"},
  };

  using testing::NeuronSpec;
  using testing::SynapseSpec;
  // A valid chain A to B to C with synapses AB and BC. Each variant below breaks exactly one
  // reference in it.
  const std::vector<NeuronSpec> three = {NeuronSpec{"A", 0, 0, {}, {"B"}},
                                         NeuronSpec{"B", 0, 0, {"A"}, {"C"}},
                                         NeuronSpec{"C", 0, 0, {"B"}, {}}};
  const std::vector<SynapseSpec> two = {SynapseSpec{"AB", "A", "B", 0.1},
                                        SynapseSpec{"BC", "B", "C", 0.1}};
  std::vector<NeuronSpec> dangling = three;
  dangling[2].incoming.push_back("Z");
  std::vector<SynapseSpec> stray = two;
  stray.push_back(SynapseSpec{"ZC", "Z", "C", 0.1});
  cases.insert(cases.end(), {
      {"a layer entry naming no neuron", testing::NetworkFile(three, two, {{"A"}, {"B", "Q"}, {"C"}}),
       "layer 1 entry 1 names no neuron"},
      {"a neuron in two layers", testing::NetworkFile(three, two, {{"A"}, {"B"}, {"C", "A"}}),
       "layer 2 entry 1 repeats a neuron"},
      {"a neighbour entry naming no neuron", testing::NetworkFile(dangling, two, {{"A"}, {"B"}, {"C"}}),
       "neuron 2 incoming entry 1 names no neuron"},
      {"a synapse from an unknown neuron", testing::NetworkFile(three, stray, {{"A"}, {"B"}, {"C"}}),
       "synapse 2 comes from no neuron"},
  });
  for (const Case& c : cases) {
    std::string reason;
    NetworkFileImage image;
    EXPECT_EQ(ParseNetworkFile(c.image, image, reason), NetworkFileParse::kDamaged) << c.what;
    // The reason only has to start with the expected text, so details after it do not matter.
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.what << ": " << reason;
    ExpectRefused(network, c.image, c.what);
  }
}

TEST(NetworkFileTest, ExtremeValuesLoadAndRunClean) {
  kestrune::testing::FakeClock clock;
  using testing::NeuronSpec;
  using testing::SynapseSpec;
  // age INT32_MAX everywhere, a bool byte 0x02 and an output layer of 7.
  std::vector<NeuronSpec> neurons = {NeuronSpec{"I", 0, 0, {}, {}}, NeuronSpec{"H", 0, 0, {"I"}, {}}};
  std::vector<SynapseSpec> synapses = {SynapseSpec{"IH", "I", "H", 0.5}};
  std::vector<std::string> outputs;
  for (int k = 0; k < 7; ++k) {
    const std::string id = "O" + std::to_string(k);
    neurons.push_back(NeuronSpec{id, 0, 0, {"H"}, {}});
    neurons[1].outgoing.push_back(id);
    synapses.push_back(SynapseSpec{"H" + id, "H", id, 0.5});
    outputs.push_back(id);
  }
  neurons[0].outgoing = {"H"};
  for (auto& n : neurons) n.age = std::numeric_limits<std::int32_t>::max();
  // A flag byte of 2 must load as true, as checked after the load.
  neurons[0].isProtected = 2;
  EvolvingNeuralNetwork network(clock);
  ASSERT_TRUE(network.LoadFromImage("extreme", testing::NetworkFile(neurons, synapses,
                                                                    {{"I"}, {"H"}, outputs})));
  EXPECT_TRUE(network.neurons.Find("I")->isProtected);
  EXPECT_EQ(network.Predict({1e308, -1e308}).size(), 5u);
  // The extreme and NaN training and the pruning have no assertions of their own; the test
  // requires them to return, and the age to stay unchanged afterwards.
  network.Train({1e308}, std::vector<double>(9, 1e308), 0.01);
  network.Train({std::numeric_limits<double>::quiet_NaN()}, {1.0}, 0.01);
  network.NeuronalPruning();
  network.SynapticPruning();
  EXPECT_EQ(network.neurons.Find("I")->age, std::numeric_limits<std::int32_t>::max());
}

TEST(NetworkFileTest, AFailedSaveKeepsThePreviousFile) {
  kestrune::testing::FakeClock clock;
  TempDir folder;
  const fs::path path = folder / "neural_network.dat";
  EvolvingNeuralNetwork network(clock);
  {
    LogCapture log;
    ASSERT_TRUE(network.SaveToFile(path.string()));
    EXPECT_THAT(log.Texts(LogCategory::che_engine),
                ElementsAre("[EVOLVING_NN] Saved network to " + path.string(),
                            "[EVOLVING_NN] Neurons: 45, Synapses: 500"));
  }
  std::vector<std::string> entries;
  // After a successful save, the folder holds only the target file and no leftover temporary.
  for (const auto& e : fs::directory_iterator(folder.path())) entries.push_back(e.path().filename());
  EXPECT_THAT(entries, ElementsAre("neural_network.dat"));
  const std::string before = ReadFile(path);
  // Growing a neuron makes the next image differ from the saved file, so a partial overwrite would
  // show up.
  network.Neurogenesis(1.0, 1);

  // The child runs with a 4096-byte file size limit, far below the image size. It exits 0 only if
  // the save returns false and logs exactly one "File too large" error.
  const auto child = kestrune::testing::RunWithFileSizeLimit(4096, [&] {
    LogCapture log;
    const bool saved = network.SaveToFile(path.string());
    const auto errors = log.Texts(LogCategory::che_engine, LogLevel::ERROR);
    const bool logged = errors.size() == 1 &&
                        errors[0] == "[EVOLVING_NN] Failed to save network to " + path.string() +
                                         ": File too large";
    return !saved && logged ? 0 : 1;
  });
  ASSERT_EQ(child.signal, 0) << "child ended by signal " << child.signal;
  EXPECT_EQ(child.exit_code, 0);
  // The failed save must leave the earlier file byte for byte.
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_THAT(kestrune::testing::TemporaryFilesBeside(path), IsEmpty());

  const fs::path blocked = folder / "blocked.dat";
  // A directory in the target's place makes the save fail with "Is a directory" and leave no
  // temporary file.
  fs::create_directory(blocked);
  LogCapture log;
  EXPECT_FALSE(network.SaveToFile(blocked.string()));
  EXPECT_THAT(log.Texts(LogCategory::che_engine, LogLevel::ERROR),
              ElementsAre("[EVOLVING_NN] Failed to save network to " + blocked.string() +
                          ": Is a directory"));
  EXPECT_THAT(kestrune::testing::TemporaryFilesBeside(blocked), IsEmpty());

  log.Clear();
  // A missing parent folder fails earlier, at opening, and is logged with a different message.
  EXPECT_FALSE(network.SaveToFile((folder / "missing" / "neural_network.dat").string()));
  EXPECT_THAT(log.Texts(LogCategory::che_engine, LogLevel::ERROR),
              ElementsAre("[EVOLVING_NN] Failed to open file for saving: " +
                          (folder / "missing" / "neural_network.dat").string()));
}

}  // namespace
}  // namespace Kestrune::CHE::V3
