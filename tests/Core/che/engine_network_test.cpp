// The engine with its growable network: the worker predicts on every
// sample and trains on every hundredth, the warm-up turns growth on, the
// ensemble status rates the network by its training error, and the save
// manager writes a network file that the next start loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Core/che/che_ai_paths.h"
#include "Core/che/che_engine.h"
#include "Core/che_v3/evolving_network.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

namespace fs = std::filesystem;
using Peer = CHEEngineTestPeer;
using testing::CheLogCapture;
using testing::StreamDriver;

const CHEEngine::TelemetryBatch::Metric kCpuLoad{"CPU", "Overall", "utilization_percent", 45.0};

// Every test of an executable shares one data root, so each test starts
// and ends without a network file in the model folder.
class EngineNetworkTest : public ::testing::Test {
 protected:
  EngineNetworkTest() { RemoveNetworkFile(); }
  ~EngineNetworkTest() override { RemoveNetworkFile(); }

  static fs::path NetworkFile() { return GetCheAiFilePath("neural_network.dat"); }
  static void RemoveNetworkFile() {
    std::error_code ec;
    fs::remove(NetworkFile(), ec);
  }
  std::unique_ptr<CHEEngine> MakeEngine() {
    CHEEngine::Services services;
    services.clock = &clock_;
    return std::make_unique<CHEEngine>(std::move(services));
  }
  // The two errors of the "[NN TRAIN] Reconstruction error" lines, in order.
  static std::vector<std::pair<double, double>> TrainingErrors(const CheLogCapture& log) {
    const std::string before = "[NN TRAIN] Reconstruction error - Before: ";
    std::vector<std::pair<double, double>> errors;
    for (const auto& line : log.Lines()) {
      if (line.rfind(before, 0) != 0) continue;
      const auto after = line.find(", After: ");
      errors.emplace_back(std::stod(line.substr(before.size())),
                          std::stod(line.substr(after + 9)));
    }
    return errors;
  }

  kestrune::testing::FakeClock clock_;
};

TEST_F(EngineNetworkTest, TheHundredthSampleTrainsTheNetworkAndTheStatusRatesItsError) {
  auto engine = MakeEngine();
  V3::EvolvingNeuralNetwork& network = *Peer::NetworkForSave(*engine);
  // Before any training step the network is rated 50, "Learning".
  CHEEngine::EnsembleStatus status = engine->GetEnsembleStatus();
  EXPECT_EQ(status.neural_confidence, 50);
  EXPECT_EQ(status.neural_vote, "Learning");

  CheLogCapture log;
  StreamDriver driver(*engine, clock_);
  driver.Repeat(kCpuLoad, 99);
  EXPECT_EQ(network.trainingCycles.load(), 0u);
  EXPECT_GE(network.predictionCount.load(), 99u);
  driver.Repeat(kCpuLoad, 1);
  EXPECT_EQ(network.trainingCycles.load(), 1u);
  EXPECT_EQ(network.samplesSinceGrowth.load(), 1);
  const auto errors = TrainingErrors(log);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::isfinite(errors[0].first));
  EXPECT_TRUE(std::isfinite(errors[0].second));
  // The step moved the weights, so the output after it differs.
  EXPECT_NE(errors[0].first, errors[0].second);

  const double error = network.cumulativeError.load();
  EXPECT_GT(error, 0.0);
  status = engine->GetEnsembleStatus();
  const double expected = std::clamp((1 - error) * 100, 0.0, 100.0);
  EXPECT_DOUBLE_EQ(status.neural_confidence, expected);
  EXPECT_EQ(status.neural_vote, expected > 50 ? "Normal" : "Learning");
}

TEST_F(EngineNetworkTest, GrowthTurnsOnWithTheThousandAndFirstPrediction) {
  auto engine = MakeEngine();
  V3::EvolvingNeuralNetwork& network = *Peer::NetworkForSave(*engine);
  StreamDriver driver(*engine, clock_);
  while (network.predictionCount.load() <= 1000) {
    EXPECT_FALSE(network.growthActive.load()) << network.predictionCount.load();
    driver.Repeat(kCpuLoad, 1);
  }
  EXPECT_TRUE(network.growthActive.load());
  // Each sample predicts once, and the hundredth ones three times more.
  EXPECT_LT(Peer::TotalSamples(*engine), 1000);
}

TEST_F(EngineNetworkTest, TheSavedNetworkIsTheOneTheNextStartLoads) {
  Database::testing::DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  CheLogCapture log;
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Initialize(nullptr, &stack.handler));
  EXPECT_EQ(log.Count("[CHE] No saved neural network found - using fresh weights"), 1u);
  StreamDriver driver(*engine, clock_);
  driver.Repeat(kCpuLoad, 100);

  log.Clear();
  ASSERT_TRUE(Peer::RunOperation(*Peer::SaveManager(*engine), "SaveAIModels"));
  // A fresh network after its first training step: 45 neurons, 500
  // synapses; the untrained LSTM is not saved. (The save thread may save
  // it as well meanwhile.)
  EXPECT_TRUE(log.Contains("[SAVE_MANAGER] Neural network saved: 79421 bytes"));
  EXPECT_FALSE(log.Contains("LSTM model saved"));
  ASSERT_EQ(fs::file_size(NetworkFile()), 79421u);

  V3::EvolvingNeuralNetwork loaded(clock_);
  ASSERT_TRUE(loaded.LoadWeights(NetworkFile().string()));
  const std::vector<double> probe(20, 0.25);
  EXPECT_EQ(loaded.Predict(probe), Peer::NetworkForSave(*engine)->Predict(probe));
  engine.reset();

  log.Clear();
  auto next = MakeEngine();
  ASSERT_TRUE(next->Initialize(nullptr, &stack.handler));
  EXPECT_EQ(log.Count("[CHE] Neural network weights loaded from che_ai folder"), 1u);
  EXPECT_EQ(Peer::NetworkForSave(*next)->Predict(probe), loaded.Predict(probe));
}

TEST_F(EngineNetworkTest, TheStopsEmergencySaveSucceedsAndLeavesTheNetworkFile) {
  Database::testing::DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Initialize(nullptr, &stack.handler));
  ASSERT_TRUE(engine->Start());
  CheLogCapture log;
  engine->Stop();
  EXPECT_EQ(log.Count("[SAVE_MANAGER] Emergency save completed successfully"), 1u);
  EXPECT_FALSE(log.Contains("[SAVE_MANAGER] Emergency save FAILED!"));
  V3::EvolvingNeuralNetwork loaded(clock_);
  EXPECT_TRUE(loaded.LoadWeights(NetworkFile().string()));
}

}  // namespace
}  // namespace Kestrune::CHE
