/*
 * Checks the parts of the engine that need no feeding: a fresh engine's status and fixed tuning
 * values, and what building and destroying an engine logs and starts. It also checks the defaults
 * and key of a proposed event, the 100 ns wall-tick conversion, and that GenerateUuid yields
 * distinct lowercase UUID-shaped strings from many threads at once. The tests share no state, and
 * each builds its own clock, engine or capture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "Core/che/che_engine.h"
#include "Core/che/generate_uuid.h"
#include "Core/che/proposed_event.h"
#include "Core/platform/base/clock.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using testing::CheLogCapture;
using testing::FakeSavePort;
using testing::ScriptedRunner;

TEST(EngineObjectTest, AFreshEngineIsInItsFirstPhaseWithTheFixedTuningValues) {
  kestrune::testing::FakeClock clock;
  CHEEngine::Services services;
  services.clock = &clock;
  CHEEngine engine(std::move(services));

  const CHEEngine::SystemStatus status = engine.GetSystemStatus();
  EXPECT_EQ(status.phase_name, "Initial Learning");
  EXPECT_EQ(status.phase_number, 0);
  EXPECT_EQ(status.learning_progress, 0.0);
  EXPECT_FALSE(status.is_active);
  EXPECT_EQ(status.confidence_score, 0.0);
  EXPECT_TRUE(status.decision_pipeline_enabled);
  EXPECT_TRUE(status.v3_expansion_enabled);
  EXPECT_DOUBLE_EQ(status.growth_threshold, 0.22);
  EXPECT_DOUBLE_EQ(status.prune_threshold, 0.01);
  EXPECT_EQ(status.growth_cooldown_ms, 5000);
  EXPECT_EQ(status.min_neuron_age_cycles, 500);
  EXPECT_EQ(status.growth_warmup_predictions, 500);
  EXPECT_FALSE(status.advanced_tuning_allowed);
  EXPECT_EQ(CHEEngineTestPeer::TotalSamples(engine), 0);
  EXPECT_EQ(CHEEngineTestPeer::QueuedSamples(engine), 0u);
  EXPECT_EQ(engine.GetEstimatedAccuracy(), 1.0);
  // With no samples the failure predictions are an empty array. The hold below is 900,000,000 wall
  // ticks, which is 90 s at 100 ns a tick.
  EXPECT_EQ(engine.GetFailurePredictionsJson(), "{\"predictions\":[]}");
  // Low-severity proposals are held back for 90 s from construction.
  EXPECT_EQ(CHEEngineTestPeer::ProposalHoldUntil(engine),
            kestrune::platform::ToWallTicks(clock.WallNow()) + 900'000'000);
}

TEST(EngineObjectTest, DestroyingAnEngineThatNeverRanStopsNothingAndSavesNothing) {
  // A default-built engine destroyed without Initialize writes no log line at all.
  CheLogCapture log;
  { CHEEngine engine; }
  EXPECT_TRUE(log.Lines().empty());

  // Only initialised: the save manager logs its own start and stop, the
  // engine none of its stop lines, and no save is requested. The auto-save
  // enabler, still waiting its 60 s, is cancelled at once.
  log.Clear();
  // The save manager gets a fake port and a scripted runner, so any save request or run would show
  // up in Requesters or Calls; both must stay empty.
  auto port = std::make_shared<FakeSavePort>();
  ScriptedRunner runner;
  const auto begin = std::chrono::steady_clock::now();
  {
    AISaveManager::Services save_services;
    save_services.port = port;
    save_services.runner = runner.Runner();
    CHEEngine::Services services;
    services.save_manager = std::make_unique<AISaveManager>(std::move(save_services));
    CHEEngine engine(std::move(services));
    ASSERT_TRUE(engine.Initialize(nullptr, nullptr));
  }
  // An enabler left to its wait would hold the destruction for 60 s; half
  // of that tells it apart on any machine, where a busy one already took
  // more than a second to start and end the threads.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  // Only the save manager's own stop line may appear: no worker line, no save and no auto-save
  // enabling.
  EXPECT_FALSE(log.Contains("[CHE WORKER]"));
  EXPECT_FALSE(log.Contains("Saving all subsystems"));
  EXPECT_FALSE(log.Contains("Critical save requested"));
  EXPECT_FALSE(log.Contains("Auto-save enabled"));
  EXPECT_EQ(log.Count("[SAVE_MANAGER] Stopped"), 1u);
  EXPECT_TRUE(runner.Calls().empty());
  EXPECT_TRUE(port->Requesters().empty());
}

// The timestamp must lie at most 10,000,000 ticks (one second) after the wall time read just
// before construction.
TEST(EngineObjectTest, ADefaultProposedEventIsEmptyAndStampedNow) {
  const std::int64_t before = kestrune::platform::ToWallTicks(std::chrono::system_clock::now());
  ProposedEvent event;
  EXPECT_TRUE(event.kind.empty());
  EXPECT_TRUE(event.component.empty());
  EXPECT_TRUE(event.title.empty());
  EXPECT_TRUE(event.message.empty());
  EXPECT_TRUE(event.source.empty());
  EXPECT_TRUE(event.reasons.empty());
  EXPECT_EQ(event.value, 0.0);
  EXPECT_EQ(event.confidence, 0.0);
  EXPECT_EQ(event.severity, 0);
  EXPECT_EQ(event.ttl_s, 600);
  EXPECT_GE(event.timestamp, before);
  EXPECT_LE(event.timestamp - before, 10'000'000);

  // Key joins component, component_id and metric with colons, in that order.
  event.component = "CPU";
  event.component_id = "CPU0";
  event.metric = "same_load_hotter";
  EXPECT_EQ(event.Key(), "CPU:CPU0:same_load_hotter");
}

TEST(EngineObjectTest, WallTicksCountHundredNanosecondsSince1970) {
  using std::chrono::system_clock;
  // The epoch maps to 0, and 1735689600 s maps to 1735689600 × 10,000,000 ticks.
  EXPECT_EQ(kestrune::platform::ToWallTicks(system_clock::time_point{}), 0);
  // 2025-01-01 00:00:00 UTC.
  EXPECT_EQ(kestrune::platform::ToWallTicks(system_clock::time_point{std::chrono::seconds(
                1735689600)}),
            17356896000000000);
}

// Accepts exactly 36 characters with dashes at 8, 13, 18 and 23 and lowercase hex digits
// everywhere else. An uppercase digit or a misplaced dash fails.
bool WellFormedUuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Eight threads draw 1250 ids each, and each thread writes only its own vector. The set of all
// 10,000 must keep every one, so a single duplicate fails.
TEST(EngineObjectTest, UuidsFromManyThreadsAreWellFormedAndDistinct) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1250;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(GenerateUuid());
    });
  }
  // Joining before reading makes every thread's vector complete.
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : drawn) {
    for (const auto& id : ids) {
      EXPECT_TRUE(WellFormedUuid(id)) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace Kestrune::CHE
