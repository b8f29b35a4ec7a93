#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Core/che/che_engine.h"
#include "tests/Core/che/che_test_support.h"

namespace Kestrune::CHE {
namespace {

using testing::OneMetricBatch;

TEST(EngineRaceTest, AFeederQueryThreadsAndStartStopAlternationShareTheEngine) {
  CHEEngine engine;
  ASSERT_TRUE(engine.Start());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        (void)engine.GetSystemStatus();
        (void)engine.GetStatistics();
        (void)engine.GetLearningPhases();
        (void)engine.GetEstimatedAccuracy();
      }
    });
  }
  // The feeder is the one collector thread; Start and Stop come from here.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i) engine.ProcessTelemetryBatch(OneMetricBatch());
    engine.Stop();
    ASSERT_TRUE(engine.Start());
  }
  engine.Stop();
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(engine), 1000);
}

TEST(EngineRaceTest, RequestsBatchesAndAnEmergencySaveDoNotOverlap) {
  auto port = std::make_shared<testing::FakeSavePort>();
  port->SetAutoRun(true);
  testing::ScriptedRunner runner;
  AISaveManager::Services services;
  services.port = port;
  services.runner = runner.Runner();
  AISaveManager manager(std::move(services));
  manager.Initialize(nullptr, nullptr);
  manager.Start();
  std::vector<std::thread> requesters;
  for (int t = 0; t < 4; ++t) {
    requesters.emplace_back([&manager] {
      for (int i = 0; i < 50; ++i) manager.RequestSave(SaveType::BASELINES, true);
    });
  }
  EXPECT_TRUE(manager.EmergencySave());
  for (auto& thread : requesters) thread.join();
  manager.Stop();
  const auto calls = runner.Calls();
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GE(calls[i].begin_ns, calls[i - 1].end_ns);
  }
}

}  // namespace
}  // namespace Kestrune::CHE
