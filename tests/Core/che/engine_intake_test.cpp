/*
 * Tests of how the engine takes in telemetry batches and runs its threads. Batches are queued only
 * while the engine runs and are numbered and logged on arrival. The worker counts one sample per
 * batch at its closing record, and Stop drains the queue before the save manager is asked, in a
 * fixed order, for final and emergency saves. Injected thread starters and a fake clock let the
 * tests fail a thread start, hold the worker back to fill the bounded queue, and step through the
 * delayed auto-save.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "Core/che/che_engine.h"
#include "Core/platform/base/host_thread.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Batch;
using testing::CheLogCapture;
using testing::Eventually;
using testing::FakeSavePort;
using testing::OneMetricBatch;
using testing::ScriptedRunner;

// The starter and the save manager are optional; empty ones leave the engine's defaults in place.
std::unique_ptr<CHEEngine> MakeEngine(kestrune::testing::FakeClock& clock,
                                      ThreadStarter starter = {},
                                      std::unique_ptr<AISaveManager> save_manager = {}) {
  CHEEngine::Services services;
  services.clock = &clock;
  services.start_thread = std::move(starter);
  services.save_manager = std::move(save_manager);
  return std::make_unique<CHEEngine>(std::move(services));
}

// An engine with a prepared save manager on a scripted runner and a fake
// write queue that is not running, so that Stop's emergency save runs on
// the stopping thread.
struct EngineWithSaves {
  explicit EngineWithSaves(kestrune::testing::FakeClock& clock) {
    // Set before the manager is built, so every save it is asked for runs on the caller's thread.
    port->SetRunning(false);
    AISaveManager::Services services;
    services.clock = &clock;
    services.port = port;
    services.runner = runner.Runner();
    engine = MakeEngine(clock, {}, std::make_unique<AISaveManager>(std::move(services)));
  }
  std::shared_ptr<FakeSavePort> port = std::make_shared<FakeSavePort>();
  ScriptedRunner runner;
  std::unique_ptr<CHEEngine> engine;
};

// Header lines begin with a newline, so callers compare whole lines including it.
std::vector<std::string> BatchHeaders(const CheLogCapture& log) {
  std::vector<std::string> headers;
  for (const auto& line : log.Lines()) {
    if (line.find("[CHE BATCH] ====") != std::string::npos) headers.push_back(line);
  }
  return headers;
}

TEST(EngineIntakeTest, AStoppedEngineOrAnEmptyBatchLeavesTheQueueAlone) {
  kestrune::testing::FakeClock clock;
  auto engine = MakeEngine(clock);
  CheLogCapture log;
  // Sent before Start, so nothing is queued.
  engine->ProcessTelemetryBatch(OneMetricBatch());
  EXPECT_EQ(CHEEngineTestPeer::QueuedSamples(*engine), 0u);
  ASSERT_TRUE(engine->Start());
  log.Clear();
  // An empty batch after Start is neither queued nor logged.
  engine->ProcessTelemetryBatch(CHEEngine::TelemetryBatch{});
  EXPECT_EQ(CHEEngineTestPeer::QueuedSamples(*engine), 0u);
  EXPECT_FALSE(log.Contains("[CHE BATCH]"));
  engine->Stop();
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(*engine), 0);
}

// Batches of three, one and two records count 3 samples, one per batch, and each batch gets its
// own header.
TEST(EngineIntakeTest, EachBatchIsCountedOnceAtItsLastRecord) {
  kestrune::testing::FakeClock clock;
  auto engine = MakeEngine(clock);
  CheLogCapture log;
  ASSERT_TRUE(engine->Start());
  engine->ProcessTelemetryBatch(Batch({"CPU", "GPU", "Memory"}));
  engine->ProcessTelemetryBatch(Batch({"CPU"}));
  engine->ProcessTelemetryBatch(Batch({"Disk", "Disk"}));
  engine->Stop();
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(*engine), 3);
  EXPECT_EQ(BatchHeaders(log),
            (std::vector<std::string>{"\n[CHE BATCH] ============ Batch #1 ============",
                                      "\n[CHE BATCH] ============ Batch #2 ============",
                                      "\n[CHE BATCH] ============ Batch #3 ============"}));
}

// The rate is 1000 divided by the spacing in ms: 5000 ms gives 0.2 and 3 ms gives 333.333, while 0
// ms gives inf. The breakdown counts records per component type, in no fixed order.
TEST(EngineIntakeTest, TheBatchLogShowsSpacingRateAndBreakdownOfTheLoggedBatches) {
  kestrune::testing::FakeClock clock;
  auto engine = MakeEngine(clock);
  CheLogCapture log;
  ASSERT_TRUE(engine->Start());
  const struct {
    milliseconds advance;
    std::string spacing;
    std::string rate;
  } cases[] = {
      {milliseconds(0), "[CHE BATCH] Time since last batch: 0ms",
       "[CHE BATCH] Processing rate: inf batches/sec"},
      {milliseconds(5000), "[CHE BATCH] Time since last batch: 5000ms",
       "[CHE BATCH] Processing rate: 0.2 batches/sec"},
      {milliseconds(3), "[CHE BATCH] Time since last batch: 3ms",
       "[CHE BATCH] Processing rate: 333.333 batches/sec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spacing);
    log.Clear();
    clock.Advance(c.advance);
    engine->ProcessTelemetryBatch(Batch({"CPU", "GPU", "CPU"}));
    EXPECT_EQ(log.Count("[CHE BATCH] Metrics count: 3"), 1u);
    EXPECT_EQ(log.Count(c.spacing), 1u);
    EXPECT_EQ(log.Count(c.rate), 1u);
    EXPECT_EQ(log.Count("[CHE BATCH] Metric breakdown:"), 1u);
    std::multiset<std::string> breakdown;
    for (const auto& line : log.Lines()) {
      if (line.rfind("  - ", 0) == 0) breakdown.insert(line);
    }
    EXPECT_EQ(breakdown,
              (std::multiset<std::string>{"  - CPU: 2 metrics", "  - GPU: 1 metrics"}));
  }
  log.Clear();
  // Batches 4 to 201 get headers only for numbers up to 20 and then 100 and 200, as the expected
  // list shows.
  for (int i = 4; i <= 201; ++i) engine->ProcessTelemetryBatch(OneMetricBatch());
  std::vector<std::string> expected;
  for (int n : {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 100, 200}) {
    expected.push_back("\n[CHE BATCH] ============ Batch #" + std::to_string(n) +
                       " ============");
  }
  EXPECT_EQ(BatchHeaders(log), expected);
  engine->Stop();
  // 3 earlier batches plus 198 here make 201.
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(*engine), 201);
}

TEST(EngineIntakeTest, ASampleWithAnEmptyTextIsSkippedWithAWarning) {
  kestrune::testing::FakeClock clock;
  auto engine = MakeEngine(clock);
  auto sample = testing::ClosingSample();
  // An empty component id is enough for the whole record to be skipped.
  sample.component_id.clear();
  ::testing::internal::CaptureStderr();
  CHEEngineTestPeer::ProcessSample(*engine, sample);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[CHE WORKER] WARNING: Received empty telemetry data, skipping\n");
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(*engine), 0);
}

// A second Start starts no second worker, a second Stop writes nothing, and a restart carries on
// the batch numbering and the sample total.
TEST(EngineIntakeTest, StartAndStopAreIdempotentAndARestartContinuesTheNumbering) {
  kestrune::testing::FakeClock clock;
  auto engine = MakeEngine(clock);
  CheLogCapture log;
  ASSERT_TRUE(engine->Start());
  ASSERT_TRUE(engine->Start());
  EXPECT_TRUE(engine->GetSystemStatus().is_active);
  engine->ProcessTelemetryBatch(OneMetricBatch());
  engine->Stop();
  EXPECT_EQ(log.Count("[CHE WORKER] Thread started, waiting for telemetry data..."), 1u);
  log.Clear();
  engine->Stop();
  EXPECT_TRUE(log.Lines().empty());

  ASSERT_TRUE(engine->Start());
  engine->ProcessTelemetryBatch(OneMetricBatch());
  engine->Stop();
  EXPECT_EQ(log.Count("[CHE WORKER] Thread started, waiting for telemetry data..."), 1u);
  EXPECT_EQ(log.Count("\n[CHE BATCH] ============ Batch #2 ============"), 1u);
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(*engine), 2);
}

// The 200 short rounds check, again and again, that a sample queued just before Stop is still
// processed.
TEST(EngineIntakeTest, StopProcessesEverySampleQueuedBeforeIt) {
  kestrune::testing::FakeClock clock;
  {
    auto engine = MakeEngine(clock);
    ASSERT_TRUE(engine->Start());
    for (int i = 0; i < 500; ++i) engine->ProcessTelemetryBatch(OneMetricBatch());
    engine->Stop();
    EXPECT_EQ(CHEEngineTestPeer::TotalSamples(*engine), 500);
  }
  for (int round = 0; round < 200; ++round) {
    auto engine = MakeEngine(clock);
    ASSERT_TRUE(engine->Start());
    engine->ProcessTelemetryBatch(OneMetricBatch());
    engine->Stop();
    ASSERT_EQ(CHEEngineTestPeer::TotalSamples(*engine), 1) << "round " << round;
  }
}

TEST(EngineIntakeTest, StopWithoutASaveManagerWritesItsLinesInOrder) {
  kestrune::testing::FakeClock clock;
  auto engine = MakeEngine(clock);
  CheLogCapture log;
  ASSERT_TRUE(engine->Start());
  // Waits for the worker's start line so that it falls before Clear and the log below holds only
  // Stop's lines.
  ASSERT_TRUE(Eventually(
      [&] { return log.Contains("[CHE WORKER] Thread started, waiting for telemetry data..."); }));
  log.Clear();
  engine->Stop();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[CHE WORKER] Thread stopping...",
                             "[CHE] Stopping LSTM training...",
                             "[CHE] LSTM training stopped",
                             "[CHE] Saving all subsystems before shutdown...",
                             "[CHE] All subsystems saved. Engine stopped.",
                         }));
}

TEST(EngineIntakeTest, StopRequestsTheFinalSavesThenTheEmergencySaveThenStopsTheManager) {
  kestrune::testing::FakeClock clock;
  EngineWithSaves saving(clock);
  auto& engine = saving.engine;
  ScriptedRunner& runner = saving.runner;
  // Initialize runs before Start, and the test shows the saves Stop then asks for.
  ASSERT_TRUE(engine->Initialize(nullptr, nullptr));
  ASSERT_TRUE(engine->Start());
  CheLogCapture log;
  engine->Stop();

  std::vector<std::string> requested;
  for (const auto& line : log.Lines()) {
    const std::string prefix = "[SAVE_MANAGER] Critical save requested: ";
    if (line.rfind(prefix, 0) == 0) requested.push_back(line.substr(prefix.size()));
  }
  // The final saves are requested in this order.
  EXPECT_EQ(requested, (std::vector<std::string>{"AI_MODELS", "LEARNING_METRICS", "PATTERNS",
                                                 "BEHAVIORAL_SIGS", "BASELINES", "THRESHOLDS"}));
  const auto lines = log.Lines();
  const auto at = [&lines](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  EXPECT_LT(at("[CHE] Saving all subsystems before shutdown..."),
            at("[SAVE_MANAGER] Emergency save initiated..."));
  EXPECT_LT(at("[SAVE_MANAGER] Emergency save initiated..."), at("[SAVE_MANAGER] Stopping..."));
  EXPECT_LT(at("[SAVE_MANAGER] Stopped"), at("[CHE] All subsystems saved. Engine stopped."));
  ASSERT_FALSE(runner.Operations().empty());
  EXPECT_EQ(runner.Operations().front(), "SaveAIModels");
}

TEST(EngineIntakeTest, AFailedThreadStartLeavesNoThreadBehindAndALaterStartWorks) {
  kestrune::testing::FakeClock clock;
  std::atomic<int> created{0};
  std::atomic<bool> fail{true};
  auto engine = MakeEngine(clock, [&](std::function<void()> body) {
    // Only the second thread created fails, so Start must undo the one already running. Clearing
    // fail lets a later Start succeed.
    if (++created == 2 && fail.load()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return kestrune::platform::StartHostThread(std::move(body));
  });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(engine->Start());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[CHE] Failed to start: "),
            std::string::npos);
  EXPECT_FALSE(engine->GetSystemStatus().is_active);
  fail = false;
  EXPECT_TRUE(engine->Start());
  engine->ProcessTelemetryBatch(OneMetricBatch());
  engine->Stop();
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(*engine), 1);
}

TEST(EngineIntakeTest, AutoSaveIsSwitchedOnSixtySecondsAfterInitialisationWhileRunning) {
  kestrune::testing::FakeClock clock;
  EngineWithSaves saving(clock);
  auto& engine = saving.engine;
  CheLogCapture log;
  ASSERT_TRUE(engine->Initialize(nullptr, nullptr));
  ASSERT_TRUE(engine->Start());
  // Enabler, save thread, worker, first fetch and refresh loop all wait.
  ASSERT_TRUE(clock.WaitForSleepers(5));
  clock.Advance(seconds(59));
  // Waits again so each remaining thread is parked before the final second.
  ASSERT_TRUE(clock.WaitForSleepers(4));
  EXPECT_FALSE(log.Contains("[CHE] Auto-save enabled after startup delay"));
  clock.Advance(seconds(1));
  EXPECT_TRUE(Eventually([&] { return log.Contains("[CHE] Auto-save enabled after startup delay"); }));
  engine->Stop();
}

TEST(EngineIntakeTest, AStoppedEngineNeitherFetchesNorEnablesAutoSaveLater) {
  kestrune::testing::FakeClock clock;
  EngineWithSaves saving(clock);
  auto& engine = saving.engine;
  CheLogCapture log;
  ASSERT_TRUE(engine->Initialize(nullptr, nullptr));
  ASSERT_TRUE(engine->Start());
  ASSERT_TRUE(clock.WaitForSleepers(5));
  // Stop comes halfway through the 60-s delay; the two further minutes must not enable auto-save
  // on the stopped engine.
  clock.Advance(seconds(30));
  engine->Stop();
  clock.Advance(seconds(120));
  EXPECT_FALSE(log.Contains("Auto-save enabled"));

  // On the real clock Stop right after Start does not sit out the 2-s
  // delay of the first fetch.
  CHEEngine real;
  ASSERT_TRUE(real.Start());
  // The time is measured on the steady clock because this engine runs on real time.
  const auto begin = std::chrono::steady_clock::now();
  real.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(1));
}

TEST(EngineIntakeTest, AFullQueueDropsItsOldestSamplesAndSaysSo) {
  kestrune::testing::FakeClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> created{0};
  auto engine = MakeEngine(clock, [&](std::function<void()> body) {
    // The first thread created is the worker. Holding it until release lets the queue fill with
    // nothing draining it.
    if (++created == 1) {
      // The worker: held until the test releases it.
      return kestrune::platform::StartHostThread([released, body = std::move(body)] {
        released.wait();
        body();
      });
    }
    return kestrune::platform::StartHostThread(std::move(body));
  });
  CheLogCapture log;
  ASSERT_TRUE(engine->Start());
  // 10,005 batches against a limit of 10,000 drop the 5 oldest. The full-queue message is logged
  // only once, on the first drop.
  for (int i = 0; i < 10'005; ++i) engine->ProcessTelemetryBatch(OneMetricBatch());
  EXPECT_EQ(CHEEngineTestPeer::DroppedSamples(*engine), 5);
  EXPECT_EQ(CHEEngineTestPeer::QueuedSamples(*engine), 10'000u);
  EXPECT_EQ(log.Count("[CHE] Sample queue full (10000); oldest samples dropped: 1"), 1u);
  EXPECT_FALSE(log.Contains("oldest samples dropped: 2"));
  // The held worker is released before Stop, so every queued sample is processed.
  release.set_value();
  engine->Stop();
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(*engine), 10'000);
}

}  // namespace
}  // namespace Kestrune::CHE
