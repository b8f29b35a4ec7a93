/*
 * Checks how AISaveManager accepts, throttles, batches, retries and writes save requests, using a
 * fake clock, a fake save port standing in for the write queue, a scripted runner that records
 * each operation with its thread and times, and a log capture. Some tests drive batches by hand
 * through CHEEngineTestPeer::TakeBatch and RunBatch without starting a thread. Others call Start
 * and wait with Eventually for the save thread to queue work on the port, which runs only on
 * RunAll unless auto-run is set. Initialize has to come before requests and Start, and threaded
 * tests end with Stop.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "Core/che/ai_save_manager.h"
#include "Core/platform/base/host_thread.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using std::chrono::seconds;
using testing::CheLogCapture;
using testing::Eventually;
using testing::FakeSavePort;
using testing::ScriptedRunner;

// Keeps only the types, so that batches can be compared by membership and order alone.
std::vector<SaveType> Types(const std::vector<SaveRequest>& requests) {
  std::vector<SaveType> types;
  for (const auto& request : requests) types.push_back(request.type);
  return types;
}

class AISaveManagerTest : public ::testing::Test {
 protected:
  // An empty starter leaves `start_thread` unset. A test that needs to hold the save thread back
  // passes its own starter.
  std::unique_ptr<AISaveManager> Make(AISaveManager::ThreadStarter starter = {}) {
    AISaveManager::Services services;
    services.clock = &clock_;
    services.port = port_;
    services.runner = runner_.Runner();
    services.start_thread = std::move(starter);
    return std::make_unique<AISaveManager>(std::move(services));
  }

  // One successful execution of `type`, as a batch would run it.
  void SaveNow(AISaveManager& manager, SaveType type) {
    // Running the batch by hand, without Start, records a success for `type`, and that success is
    // what arms the type's throttle in the tests below.
    CHEEngineTestPeer::RunBatch(manager, {SaveRequest{type, 0, false}});
  }

  kestrune::testing::FakeClock clock_;
  // Shared because the manager holds the port too; the last test keeps using it after the manager
  // is destroyed.
  std::shared_ptr<FakeSavePort> port_ = std::make_shared<FakeSavePort>();
  ScriptedRunner runner_;
  CheLogCapture log_;
};

// Before Initialize, RequestSave logs once and drops the request, EmergencySave returns false
// without logging, and Start logs and never calls the runner.
TEST_F(AISaveManagerTest, BeforeInitialisationNothingIsAccepted) {
  auto manager = Make();
  manager->RequestSave(SaveType::AI_MODELS, true);
  EXPECT_EQ(log_.Count("[SAVE_MANAGER] Not ready - save request ignored"), 1u);
  log_.Clear();
  EXPECT_FALSE(manager->EmergencySave());
  EXPECT_TRUE(log_.Lines().empty());
  manager->Start();
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"[SAVE_MANAGER] Cannot start - not initialized!"}));
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(AISaveManagerTest, NonCriticalRequestsAreThrottledAfterASuccessfulSave) {
  auto manager = Make();
  manager->Initialize(nullptr, nullptr);
  // Before any success there is no throttle, so one request of each of the ten values 0 to 9 all
  // come out in one batch.
  for (int type = 0; type <= 9; ++type) manager->RequestSave(static_cast<SaveType>(type));
  EXPECT_EQ(CHEEngineTestPeer::TakeBatch(*manager, 100).size(), 10u);

  const struct {
    SaveType type;
    int refused_after_s;
  } cases[] = {{SaveType::AI_MODELS, 29}, {SaveType::THRESHOLDS, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(AISaveManager::SaveTypeToString(c.type));
    SaveNow(*manager, c.type);
    clock_.Advance(seconds(c.refused_after_s));
    manager->RequestSave(c.type);
    EXPECT_TRUE(CHEEngineTestPeer::TakeBatch(*manager, 5).empty());
    manager->RequestSave(c.type, true);  // critical: never throttled
    EXPECT_EQ(Types(CHEEngineTestPeer::TakeBatch(*manager, 5)), std::vector<SaveType>{c.type});
    clock_.Advance(seconds(1));
    manager->RequestSave(c.type);
    // After the extra second the total wait is 30 s or 10 s, which the throttle accepts, so the
    // boundary is inclusive.
    EXPECT_EQ(Types(CHEEngineTestPeer::TakeBatch(*manager, 5)), std::vector<SaveType>{c.type});
  }

  // The emergency kind has no throttle until its first success.
  manager->RequestSave(SaveType::EMERGENCY_SAVE);
  manager->RequestSave(SaveType::EMERGENCY_SAVE);
  // Both identical requests are queued, so duplicates are not merged into one here.
  EXPECT_EQ(CHEEngineTestPeer::TakeBatch(*manager, 5).size(), 2u);
  // With the port not running, EmergencySave runs on this thread, and its success starts a 5 s
  // throttle: refused at 4 s, taken at 5 s.
  port_->SetRunning(false);
  ASSERT_TRUE(manager->EmergencySave());
  clock_.Advance(seconds(4));
  manager->RequestSave(SaveType::EMERGENCY_SAVE);
  EXPECT_TRUE(CHEEngineTestPeer::TakeBatch(*manager, 5).empty());
  clock_.Advance(seconds(1));
  manager->RequestSave(SaveType::EMERGENCY_SAVE);
  EXPECT_EQ(CHEEngineTestPeer::TakeBatch(*manager, 5).size(), 1u);
}

// Seven requests make a batch of five and then a batch of two. The three critical ones come first
// in request order, then the non-critical ones in request order, and each batch goes to the port
// as "SaveManager:BatchSave".
TEST_F(AISaveManagerTest, BatchesTakeCriticalRequestsFirstAndGoToTheWriteQueue) {
  auto manager = Make();
  manager->Initialize(nullptr, nullptr);
  for (SaveType type : {SaveType::STATE_HISTORY, SaveType::ANOMALIES, SaveType::THRESHOLDS,
                        SaveType::LEARNING_METRICS}) {
    manager->RequestSave(type);
  }
  for (SaveType type : {SaveType::AI_MODELS, SaveType::PATTERNS, SaveType::BASELINES}) {
    manager->RequestSave(type, true);
  }
  manager->Start();
  // The port does not run work until RunAll, so both batches sit queued while the log is checked.
  ASSERT_TRUE(Eventually([&] { return port_->Queued() == 2; }));
  ASSERT_TRUE(Eventually(
      [&] { return log_.Contains("[SAVE_MANAGER] Batch save completed: 2 operations"); }));
  EXPECT_EQ(port_->Requesters(),
            (std::vector<std::string>{"SaveManager:BatchSave", "SaveManager:BatchSave"}));
  const auto lines = log_.Lines();
  const auto five = std::find(lines.begin(), lines.end(),
                              "[SAVE_MANAGER] Batch save completed: 5 operations");
  const auto two = std::find(lines.begin(), lines.end(),
                             "[SAVE_MANAGER] Batch save completed: 2 operations");
  // Comparing the iterators shows that the five-operation batch was logged before the
  // two-operation one.
  EXPECT_LT(five, two);
  port_->RunAll();
  EXPECT_EQ(runner_.Operations(),
            (std::vector<std::string>{"SaveAIModels", "SavePatterns", "SaveBaselines",
                                      "SaveStateHistory", "SaveAnomalies", "SaveThresholds",
                                      "SaveLearningMetrics"}));
  manager->Stop();
}

// With no port in the services, the batch is still logged as completed, but its operations never
// reach the runner.
TEST_F(AISaveManagerTest, WithoutADatabaseHandlerBatchesAreDiscardedButStillReported) {
  AISaveManager::Services services;
  services.clock = &clock_;
  services.runner = runner_.Runner();
  AISaveManager manager(std::move(services));
  manager.Initialize(nullptr, nullptr);
  manager.RequestSave(SaveType::BASELINES, true);
  manager.Start();
  ASSERT_TRUE(Eventually(
      [&] { return log_.Contains("[SAVE_MANAGER] Batch save completed: 1 operations"); }));
  manager.Stop();
  // Stop's emergency save still runs; the discarded batch never did.
  for (const auto& operation : runner_.Operations()) EXPECT_NE(operation, "SaveBaselines");
}

TEST_F(AISaveManagerTest, AutoSaveQueuesModelsMetricsAndThresholdsOnceTheIntervalPassed) {
  auto manager = Make();
  manager->Initialize(nullptr, nullptr);
  manager->SetAutoSaveEnabled(false);
  manager->Start();
  // The save thread is parked on the fake clock. After 30 s it comes back to wait a second time
  // without triggering, because auto-save is off.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(30));
  ASSERT_TRUE(clock_.WaitForParkedWait(2).has_value());
  EXPECT_FALSE(log_.Contains("Auto-save triggered"));

  manager->SetAutoSaveEnabled(true);
  clock_.Advance(seconds(30));
  // Once auto-save is enabled, another 30 s queues one auto-save made of three operations in a
  // fixed order.
  ASSERT_TRUE(Eventually([&] { return port_->Queued() == 1; }));
  EXPECT_EQ(log_.Count("[SAVE_MANAGER] Auto-save triggered"), 1u);
  port_->RunAll();
  EXPECT_EQ(runner_.Operations(), (std::vector<std::string>{"SaveAIModels", "SaveLearningMetrics",
                                                            "SaveThresholds"}));
  manager->Stop();
}

// The failing BASELINES request goes back to the queue behind AI_MODELS, which was requested while
// the first batch was out.
TEST_F(AISaveManagerTest, AFailingRequestRunsFourTimesAndReQueuedRequestsGoToTheBack) {
  runner_.SetResult("SaveBaselines", false);
  auto manager = Make();
  manager->Initialize(nullptr, nullptr);
  manager->RequestSave(SaveType::BASELINES, true);
  auto first = CHEEngineTestPeer::TakeBatch(*manager, 5);
  manager->RequestSave(SaveType::AI_MODELS, true);
  CHEEngineTestPeer::RunBatch(*manager, first);
  auto next = CHEEngineTestPeer::TakeBatch(*manager, 5);
  EXPECT_EQ(Types(next), (std::vector<SaveType>{SaveType::AI_MODELS, SaveType::BASELINES}));
  log_.Clear();
  // The loop ends when TakeBatch comes back empty, that is, once the failing request is no longer
  // re-queued. The count below shows this happens after four runs in all.
  while (!next.empty()) {
    CHEEngineTestPeer::RunBatch(*manager, next);
    next = CHEEngineTestPeer::TakeBatch(*manager, 5);
  }
  std::size_t runs = 0;
  for (const auto& operation : runner_.Operations()) runs += operation == "SaveBaselines";
  EXPECT_EQ(runs, 4u);
  // The retries and the final drop write no log lines at all.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(AISaveManagerTest, ACheckpointFollowsTheBatchThatReachesTheInterval) {
  auto manager = Make();
  manager->Initialize(nullptr, nullptr);
  manager->SetCheckpointInterval(10);
  // Starting the counter at 9 with an interval of 10, this batch reaches the interval. A single
  // CheckpointWAL follows as the last operation, and the counter resets to 0.
  CHEEngineTestPeer::SetSavesSinceCheckpoint(*manager, 9);
  CHEEngineTestPeer::RunBatch(*manager, std::vector<SaveRequest>(5, SaveRequest{}));
  const auto operations = runner_.Operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "CheckpointWAL"), 1);
  EXPECT_EQ(operations.back(), "CheckpointWAL");
  EXPECT_EQ(CHEEngineTestPeer::SavesSinceCheckpoint(*manager), 0);
}

// The emergency chain is SaveAIModels, then SaveLearningMetrics, then SaveThresholds, and it stops
// at the first false result. The empty name matches no operation, so the last case runs all three
// and succeeds.
TEST_F(AISaveManagerTest, TheEmergencyChainStopsAtItsFirstFailure) {
  const struct {
    const char* failing;
    std::vector<std::string> calls;
    bool ok;
  } cases[] = {
      {"SaveAIModels", {"SaveAIModels"}, false},
      {"SaveLearningMetrics", {"SaveAIModels", "SaveLearningMetrics"}, false},
      {"", {"SaveAIModels", "SaveLearningMetrics", "SaveThresholds"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A fresh runner for each case keeps earlier calls out of the recorded operations. With no
    // port, the chain runs on this thread.
    ScriptedRunner runner;
    runner.SetResult(c.failing, false);
    AISaveManager::Services services;
    services.clock = &clock_;
    services.runner = runner.Runner();
    AISaveManager manager(std::move(services));
    manager.Initialize(nullptr, nullptr);
    log_.Clear();
    EXPECT_EQ(manager.EmergencySave(), c.ok);
    EXPECT_EQ(runner.Operations(), c.calls);
    EXPECT_EQ(log_.Count(c.ok ? "[SAVE_MANAGER] Emergency save completed successfully"
                              : "[SAVE_MANAGER] Emergency save FAILED!"),
              1u);
  }
}

TEST_F(AISaveManagerTest, AnEmergencySaveWithoutAnEngineFailsWithItsReason) {
  AISaveManager::Services services;
  services.clock = &clock_;
  AISaveManager manager(std::move(services));
  manager.Initialize(nullptr, nullptr);
  EXPECT_FALSE(manager.EmergencySave());
  // Without a runner, EmergencySave fails and records this reason as the last error.
  EXPECT_EQ(CHEEngineTestPeer::LastError(manager), "CHE engine not initialized");
}

TEST_F(AISaveManagerTest, StopSavesWhatIsPendingAndWaitsForTheWriteQueue) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag released_once;
  // The save thread is held until the emergency save runs, so that Stop
  // finds the two requests still queued.
  AISaveManager::Services services;
  services.clock = &clock_;
  services.port = port_;
  // The runner's first call comes from Stop's emergency save, and that call releases the held save
  // thread.
  services.runner = [&](std::string_view) {
    // call_once because the runner is called once per operation, and setting the promise a second
    // time would throw.
    std::call_once(released_once, [&] { release.set_value(); });
    return true;
  };
  // The shared_future is captured by value, so the thread's body waits on its own copy until the
  // release.
  services.start_thread = [released](std::function<void()> body) {
    return kestrune::platform::StartHostThread([released, body = std::move(body)] {
      released.wait();
      body();
    });
  };
  // Auto-run lets queued work run without RunAll, so Stop's wait on the write queue can end.
  port_->SetAutoRun(true);
  AISaveManager manager(std::move(services));
  manager.Stop();  // no thread: nothing
  EXPECT_TRUE(log_.Lines().empty());
  manager.Initialize(nullptr, nullptr);
  manager.Start();
  manager.Start();
  // The second Start only logs; no second thread is started.
  EXPECT_EQ(log_.Count("[SAVE_MANAGER] Already running"), 1u);
  manager.RequestSave(SaveType::PATTERNS, true);
  manager.RequestSave(SaveType::BASELINES, true);
  manager.Stop();
  EXPECT_EQ(log_.Count("[SAVE_MANAGER] Processing 2 pending saves..."), 1u);
  EXPECT_EQ(log_.Count("[SAVE_MANAGER] Emergency save completed successfully"), 1u);
  // Stop waits on the write queue once, with 10000 as the wait value.
  EXPECT_EQ(port_->DrainWaits(), std::vector<std::int32_t>{10000});
  EXPECT_EQ(log_.Count("[SAVE_MANAGER] Stopped"), 1u);
}

TEST_F(AISaveManagerTest, AnEmergencySaveNeverOverlapsABatch) {
  port_->SetAutoRun(true);
  // The 30 ms delay on each operation widens the window in which an overlap would show.
  runner_.SetDelay(std::chrono::milliseconds(30));
  auto manager = Make();
  manager->Initialize(nullptr, nullptr);
  manager->Start();
  manager->RequestSaves({SaveType::AI_MODELS, SaveType::PATTERNS}, true);
  ASSERT_TRUE(Eventually([&] { return !port_->Requesters().empty(); }));
  EXPECT_TRUE(manager->EmergencySave());
  const auto calls = runner_.Calls();
  // At least five calls: two from the batch and three from the emergency chain.
  ASSERT_GE(calls.size(), 5u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Every call runs on the port's worker, and each one begins no earlier than the previous one
    // ended, so the emergency chain is queued behind the batch instead of running alongside it.
    EXPECT_EQ(calls[i].thread, port_->WorkerId());
    if (i > 0) {
      EXPECT_GE(calls[i].begin_ns, calls[i - 1].end_ns);
    }
  }
  EXPECT_EQ(port_->Requesters().back(), "SaveManager:EmergencySave");

  // With the write queue not running the emergency save runs right here.
  port_->SetRunning(false);
  ScriptedRunner direct;
  AISaveManager::Services services;
  services.clock = &clock_;
  services.port = port_;
  services.runner = direct.Runner();
  AISaveManager second(std::move(services));
  second.Initialize(nullptr, nullptr);
  // With the port not running, the emergency chain runs directly on the calling thread.
  EXPECT_TRUE(second.EmergencySave());
  for (const auto& call : direct.Calls()) EXPECT_EQ(call.thread, std::this_thread::get_id());
  manager->Stop();
}

TEST_F(AISaveManagerTest, ABatchLeftInTheQueueByADestroyedManagerIsDropped) {
  auto manager = Make();
  manager->Initialize(nullptr, nullptr);
  manager->RequestSave(SaveType::AI_MODELS, true);
  manager->Start();
  ASSERT_TRUE(Eventually([&] { return port_->Queued() == 1; }));
  // The batch stays queued on the port after the manager is gone. Running it afterwards must not
  // call the runner.
  manager.reset();
  const std::size_t calls_before = runner_.Calls().size();
  port_->RunAll();
  EXPECT_EQ(runner_.Calls().size(), calls_before);
}

// Against a real database stack, a batch is queued on the handler's write queue under the batch
// requester name, and the runner is called on a thread other than the test's.
TEST(AISaveManagerDatabaseTest, BatchesGoThroughTheHandlersWriteQueue) {
  Database::testing::DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  Database::testing::LogCapture db_log(LogLevel::DEBUG);
  ScriptedRunner runner;
  AISaveManager::Services services;
  services.runner = runner.Runner();
  AISaveManager manager(std::move(services));
  manager.Initialize(nullptr, &stack.handler);
  manager.Start();
  manager.RequestSave(SaveType::AI_MODELS, true);
  ASSERT_TRUE(Eventually([&] { return !runner.Calls().empty(); }));
  EXPECT_TRUE(db_log.Has("Write requested by: SaveManager:BatchSave"));
  manager.Stop();
  // Stop has already waited for the queue, so it is empty without any further wait.
  EXPECT_TRUE(stack.queue.WaitForEmpty(0));
  const auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "SaveAIModels");
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace Kestrune::CHE
