#include <gtest/gtest.h>

#include <atomic>
#include <string>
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

// The worker runs the whole pipeline (seasonal buckets, ten-sample blocks,
// maintenance passes) while request threads read what it writes.
TEST(EngineRaceTest, ThePipelineAndItsReadersShareTheEngine) {
  CHEEngine engine;
  ASSERT_TRUE(engine.Start());
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> reads{0};
  // A plain array: GCC 12's bounds check misreads a vector of threads grown
  // one at a time in an optimised build.
  std::thread threads[] = {std::thread([&] {
    while (!done.load()) {
      (void)engine.GetCurrentMetricsSnapshot();
      (void)engine.GetSeasonalSnapshot();
      (void)engine.GetContextualBaseline("CPU_Overall", "utilization_percent", "IDLE");
      (void)engine.GetRecentSequence("CPU_Overall_utilization_percent", 20);
      ++reads;
    }
  }), std::thread([&] {
    while (!done.load()) {
      (void)engine.GetCurrentActivityLabel();
      (void)engine.GetLikelyCauseProcess();
      (void)CHEEngine::GenerateAnomalyId();
      ++reads;
    }
  }), std::thread([&] {
    while (!done.load()) (void)CHEEngine::GenerateAnomalyId();
  }), std::thread([&] {
    // What the save thread does with the model: use it under network_mutex_.
    while (!done.load()) {
      std::lock_guard lock(CHEEngineTestPeer::NetworkMutex(engine));
      (void)CHEEngineTestPeer::NetworkForSave(engine)->samplesSinceGrowth.load();
    }
  })};

  for (int i = 0; i < 400; ++i) {
    CHEEngine::TelemetryBatch batch;
    batch.metrics = {{"CPU", "Overall", "utilization_percent", 30.0 + i % 11},
                     {"CPU", "Package", "temperature", 55.0 + i % 5},
                     {"GPU", "GPU0", "load_percent", 10.0 + i % 3},
                     {"GPU", "GPU0", "temperature", 45.0},
                     {"Memory", "RAM", "utilization_percent", 40.0 + i % 2}};
    batch.timestamp = 1;
    engine.ProcessTelemetryBatch(batch);
  }
  engine.Stop();
  done = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(engine), 400);
  EXPECT_FALSE(engine.GetSeasonalSnapshot().buckets.empty());
  EXPECT_GT(reads.load(), 0);
}

// The UI documents and the cloud statistics are asked for while the
// worker ingests batches and other threads feed process and SMART samples.
TEST(EngineRaceTest, DocumentsAreAskedForWhileEveryIntakeRuns) {
  CHEEngine engine;
  ASSERT_TRUE(engine.Start());
  CHEEngineTestPeer::SetPhase(engine, 1);
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> documents{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        EXPECT_EQ(engine.GetBottleneckAnalysisJson().rfind("{\"bottlenecks\":[", 0), 0u);
        EXPECT_EQ(engine.GetDegradationJson().rfind("{\"degradation\":{", 0), 0u);
        EXPECT_EQ(engine.GetFailurePredictionsJson().rfind("{\"predictions\":[", 0), 0u);
        EXPECT_EQ(engine.GetCloudStatsJson().rfind("{\"advice_success\":", 0), 0u);
        (void)engine.GetEnsembleStatus();
        ++documents;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      engine.ProcessProcessData("proc" + std::to_string(i % 7), "", i % 100, 1, 2, 3, i % 50);
      if (i % 50 == 0) (void)engine.ExportBehavioralSignatureJson(20);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      engine.ProcessSMARTData("C:", i % 80, i % 12, 0, 0, 30001, 10, 40);
      engine.RecordAdviceResult(i % 2 == 0, 10, false, "");
      engine.RecordCloudConnectivity(true);
    }
  });

  for (int i = 0; i < 300; ++i) {
    CHEEngine::TelemetryBatch batch;
    batch.metrics = {{"CPU", "Overall", "utilization_percent", 50.0 + i % 40},
                     {"CPU", "Package", "temperature", 80.0 + i % 15},
                     {"GPU", "GPU0", "temperature", 84.0 + i % 4},
                     {"Memory", "RAM", "utilization_percent", 60.0 + i % 40}};
    engine.ProcessTelemetryBatch(batch);
  }
  engine.Stop();
  done = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(engine), 300);
  EXPECT_GT(documents.load(), 0);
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

// Status readers run while the restore fills the baseline tables.
TEST(EngineRaceTest, QueriesReadTheBaselinesWhileTheRestoreFillsThem) {
  Database::testing::DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  std::string rows;
  for (int i = 0; i < 1000; ++i) {
    rows += std::string(rows.empty() ? "" : ", ") + "('local', 'GAMING', 'CPU_CPU" +
            std::to_string(i) + "_load', 150, '{\"mean\":5,\"std\":1,\"min\":0,\"max\":9}')";
  }
  testing::ExecOn(stack, "INSERT INTO che_learned_baselines (machine_id, context_hash, "
                         "component_type, samples_collected, cpu_range_json) VALUES " + rows);
  testing::ExecOn(stack, "INSERT INTO che_learning_progress (phase_number, phase_name, "
                         "samples_collected, samples_required, progress_percentage) VALUES "
                         "(1, 'Pattern Discovery', 1000, 2000, 50)");
  testing::ExecOn(stack, "INSERT OR REPLACE INTO che_adaptive_thresholds (component_type, "
                         "metric_name, system_state, warning_threshold, critical_threshold) "
                         "VALUES ('CPU', 'temperature', 'IDLE', 61.5, 72)");
  kestrune::testing::FakeClock clock;
  CHEEngine::Services services;
  services.clock = &clock;
  CHEEngine engine(std::move(services));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        (void)engine.GetContextualBaseline("CPU_CPU" + std::to_string(r), "load", "GAMING");
        (void)engine.GetBaselineSummary();
        (void)engine.GetSystemStatus();
      }
    });
  }
  // What the engine routes and the status documents ask for, as a browser
  // polling a returning user's service does while it starts.
  std::atomic<std::int64_t> route_reads{0};
  readers.emplace_back([&] {
    while (!done.load()) {
      (void)engine.GetStatistics();
      (void)engine.GetEnsembleStatus();
      (void)engine.GetLearningPhases();
      (void)engine.GetPipelineStatistics(1);
      (void)engine.GetCurrentActivityLabel();
      (void)engine.GetEarlyWarnings();
      (void)engine.GetActiveAlarms();
      (void)CHEEngineTestPeer::Thresholds(engine).GetStatistics();
      (void)CHEEngineTestPeer::Feedback(engine).GetMetrics();
      ++route_reads;
    }
  });
  readers.emplace_back([&] {
    while (!done.load()) {
      (void)engine.GetCloudStatsJson();
      (void)engine.GetBottleneckAnalysisJson();
      (void)engine.GetDegradationJson();
      (void)engine.GetLearningRecommendations();
      ++route_reads;
    }
  });
  ASSERT_TRUE(testing::Eventually([&] { return route_reads.load() > 0; }));
  EXPECT_TRUE(engine.Initialize(nullptr, &stack.handler));
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(engine.GetContextualBaseline("CPU_CPU999", "load", "GAMING").count, 150);
  EXPECT_EQ(engine.GetStatistics().total_samples_processed, 1000);
  EXPECT_EQ(CHEEngineTestPeer::Thresholds(engine).GetThresholds("CPU", "temperature", 0).warning,
            61.5);
}

}  // namespace
}  // namespace Kestrune::CHE
