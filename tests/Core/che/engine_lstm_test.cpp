// The engine with its real LSTM detector, pattern memory and behaviour
// signatures: the detector trains on the engine's own schedule, the stop
// saves the model, the patterns and the signatures, and the next start on
// the same data root loads them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "Core/che/che_ai_paths.h"
#include "Core/che/che_engine.h"
#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/platform/base/file_system.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE {
namespace {

namespace fs = std::filesystem;
using Database::testing::DatabaseStack;
using Database::testing::Rows;
using Peer = CHEEngineTestPeer;
using testing::CheLogCapture;
using testing::StreamDriver;

constexpr std::uintmax_t kEngineModelBytes = 763'876;
const CHEEngine::TelemetryBatch::Metric kCpu{"CPU", "Overall", "utilization_percent", 27.5};
const CHEEngine::TelemetryBatch::Metric kMemory{"Memory", "Overall", "utilization_percent", 60};

std::string Bytes(const fs::path& path) {
  const auto text = kestrune::platform::ReadTextFile(path, 1 << 21);
  EXPECT_TRUE(text) << path;
  return text.value_or("");
}

// Every test of an executable shares one data root, so each test starts
// and ends without a model file.
class EngineLstmTest : public ::testing::Test {
 protected:
  EngineLstmTest() {
    RemoveModelFile();
    // 14:00 UTC today: the start-up clean-up measures the age of the
    // stored rows against the database's own clock.
    clock_.SetWall(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                   std::chrono::hours(14));
    EXPECT_TRUE(stack_.OpenWithSchema());
  }
  ~EngineLstmTest() override { RemoveModelFile(); }

  static fs::path ModelFile() { return GetCheAiFilePath("lstm_model.dat"); }
  static void RemoveModelFile() {
    std::error_code ec;
    fs::remove(ModelFile(), ec);
  }
  std::unique_ptr<CHEEngine> InitializedEngine() {
    CHEEngine::Services services;
    services.clock = &clock_;
    services.database = &stack_.handler;
    auto engine = std::make_unique<CHEEngine>(std::move(services));
    EXPECT_TRUE(engine->Initialize(nullptr, &stack_.handler));
    // Runs keep normal priority, so a busy machine does not starve them.
    Peer::Lstm(*engine)->KeepNormalPriorityForTest();
    return engine;
  }
  // A memory reading the samples keep, then `count` CPU samples, with
  // per-process samples of two programs along the way.
  void Feed(CHEEngine& engine, int count) {
    // Process samples count only while the engine runs; its worker stays
    // off, so the samples are processed on this thread.
    Peer::SetRunning(engine, true);
    StreamDriver driver(engine, clock_);
    driver.Batch({kMemory});
    for (int i = 0; i < count; ++i) {
      driver.Batch({kCpu});
      engine.ProcessProcessData("editor", "/usr/bin/editor", 5, 100, 1, 1, 0);
      if (i % 10 == 0) engine.ProcessProcessData("build's tool", "/opt/build", 50, 900, 20, 0, 0);
    }
    Peer::SetRunning(engine, false);
  }
  Rows Query(const std::string& sql) { return testing::QueryDrained(stack_, sql); }

  kestrune::testing::FakeClock clock_;
  DatabaseStack stack_;
};

TEST_F(EngineLstmTest, TheModelsLearnAreSavedAtTheStopAndComeBackAtTheNextStart) {
  CheLogCapture log;
  auto engine = InitializedEngine();
  EXPECT_EQ(log.Count("[CHE] No saved LSTM model found - starting fresh training"), 1u);
  LSTMNetwork& lstm = *Peer::Lstm(*engine);
  Feed(*engine, 130);

  // The schedule has started a run; it trains the buffered sequences once.
  EXPECT_GT(Peer::LastLstmTraining(*engine), 0);
  ASSERT_TRUE(Database::testing::WaitFor([&] { return lstm.HasTrainedModel(); },
                                         std::chrono::minutes(3)));
  const std::int32_t trained = lstm.TrainingModelForTest()->samples_trained();
  EXPECT_GE(trained, 100);
  EXPECT_LE(trained, 160);
  EXPECT_EQ(lstm.GetBatchesProcessed(), (trained + 31) / 32);
  EXPECT_GE(lstm.GetProcessedSamples(), 130);

  const auto temporal = Peer::Patterns(*engine)->GetTemporalPatterns();
  EXPECT_TRUE(std::any_of(temporal.begin(), temporal.end(),
                          [](const auto& p) { return p.pattern_id == "hour_14_cpu_20"; }));
  EXPECT_FALSE(Peer::Patterns(*engine)->GetActivityPatterns().empty());
  EXPECT_EQ(Peer::Signatures(*engine).size(), 2u);

  ASSERT_TRUE(engine->Start());
  log.Clear();
  engine->Stop();
  EXPECT_EQ(log.Count("[CHE] LSTM training stopped"), 1u);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
  EXPECT_TRUE(log.Contains("[SAVE_MANAGER] LSTM model saved: 763876 bytes"));
  ASSERT_EQ(fs::file_size(ModelFile()), kEngineModelBytes);
  const std::string saved = Bytes(ModelFile());

  // The tool's samples are 50 s apart: every one starts a new run.
  const Rows signatures = Query(
      "SELECT process_name, machine_id, execution_count FROM che_behavioral_signatures "
      "ORDER BY process_name");
  EXPECT_EQ(signatures, (Rows{{"build's tool", "local", "13"}, {"editor", "local", "1"}}));
  const Rows temporal_rows = Query("SELECT COUNT(*) FROM che_temporal_patterns");
  ASSERT_EQ(temporal_rows.size(), 1u);
  EXPECT_NE(temporal_rows[0][0], "0");
  EXPECT_NE(Query("SELECT COUNT(*) FROM che_activity_patterns"), (Rows{{"0"}}));
  engine.reset();

  // The next start loads the model bit for bit, the signatures and the
  // pattern count.
  log.Clear();
  auto next = InitializedEngine();
  EXPECT_EQ(log.Count("[CHE] LSTM model loaded from che_ai folder"), 1u);
  EXPECT_EQ(log.Count("[CHE] Loaded 2 behavioral signatures from database."), 1u);
  EXPECT_TRUE(log.Contains("[CHE] Loaded " + temporal_rows[0][0] + " patterns, "));
  EXPECT_EQ(Peer::Signatures(*next).size(), 2u);
  LSTMNetwork& reloaded = *Peer::Lstm(*next);
  EXPECT_TRUE(reloaded.HasTrainedModel());
  kestrune::testing::TempDir folder("kestrune-lstm");
  ASSERT_TRUE(reloaded.SaveModel((folder.path() / "again.dat").string()));
  EXPECT_TRUE(Bytes(folder.path() / "again.dat") == saved);
}

TEST_F(EngineLstmTest, AStopDuringTheFirstRunEndsItPromptlyAndWritesNoModel) {
  auto engine = InitializedEngine();
  LSTMNetwork& lstm = *Peer::Lstm(*engine);
  // Every batch waits half a second, so the run is still going at the stop.
  lstm.SetTrainingBatchHookForTest(
      [](const LSTMBatchGradients&) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  Feed(*engine, 130);
  ASSERT_TRUE(lstm.IsTraining());
  ASSERT_TRUE(engine->Start());
  CheLogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  engine->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(log.Count("[CHE] LSTM training stopped"), 1u);
  EXPECT_FALSE(lstm.HasTrainedModel());
  EXPECT_FALSE(fs::exists(ModelFile()));
}

TEST(EngineLstmEdgeTest, AFailedTrainingStartInAQueryReachesItsCaller) {
  kestrune::testing::FakeClock clock;
  CHEEngine::Services services;
  services.clock = &clock;
  CHEEngine engine(std::move(services));
  // A trained detector whose next score would start a run, on a machine
  // that cannot start threads.
  kestrune::testing::TempDir folder("kestrune-lstm");
  const std::string file = (folder.path() / "model.dat").string();
  {
    LSTMNetwork trained(clock, SequentialSeedSource(1));
    trained.Initialize(MakeEngineLstmConfig());
    ASSERT_TRUE(trained.SaveModel(file));
  }
  auto lstm = std::make_unique<LSTMNetwork>(
      clock, SequentialSeedSource(2), [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  lstm->Initialize(MakeEngineLstmConfig());
  ASSERT_TRUE(lstm->LoadModel(file));
  for (int i = 0; i < 130; ++i) lstm->AddSample(StateMetrics{});
  Peer::SetLstm(engine, std::move(lstm));
  Peer::SetLstmProcessedSamples(engine, 1099);

  // The error reaches the query's caller (the HTTP route answers it), and
  // the detector can start a run later.
  EXPECT_THROW(engine.GetFailurePredictionsJson(), std::system_error);
  EXPECT_FALSE(Peer::Lstm(engine)->IsTraining());
}

}  // namespace
}  // namespace Kestrune::CHE
