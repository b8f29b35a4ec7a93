/*
 * Runs three threads that each store 300 potential anomalies and build 300 anomaly events through
 * the test peer on one engine backed by a schema database. It then checks the counts once every
 * thread has joined and the database queue has drained. All 900 findings must reach
 * che_alert_pipeline, and the in-memory potential list must stay at or under 500. Only the events
 * that are not repeats may reach the proposal journal, the detected-anomaly counter and the alert
 * history.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/che/che_engine.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Peer = CHEEngineTestPeer;

// The worker, the process intake and the SMART worker validate findings
// and build events at the same time.
TEST(AlertRaceTest, ThreeProducersShareThePipelineTheListAndTheEvents) {
  Database::testing::DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  kestrune::testing::FakeClock clock;
  CHEEngine::Services services;
  services.clock = &clock;
  CHEEngine engine(std::move(services));
  testing::ProposalJournal journal(engine);
  Peer::BindAlertDatabase(engine, &stack.handler);
  Peer::SetCurrentState(engine, WORKING);
  clock.Advance(std::chrono::seconds(100));  // past the start-up hold

  constexpr int kThreads = 3;
  constexpr int kCalls = 300;
  // Computed once and shared, so every finding and report from every thread carries the same
  // wall-clock second.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       clock.WallNow().time_since_epoch())
                       .count();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        CHEEngine::PotentialAnomaly a;
        // Ids combine thread and call, so all 900 ids are distinct, for example "CHE_2_299".
        a.id = "CHE_" + std::to_string(t) + "_" + std::to_string(i);
        a.source = "source" + std::to_string(t);
        a.component = "Memory";
        // component_id cycles through seven values and score through 0.0 to 0.9 in steps of 0.1,
        // so findings overlap in component but not in id.
        a.component_id = "id" + std::to_string(i % 7);
        a.description = "finding " + std::to_string(i);
        a.score = 0.1 * (i % 10);
        a.confidence = 0.7;
        a.timestamp = now;
        a.signals = {"x", "y"};
        a.metric = "utilization_percent";
        engine.StorePotentialAnomaly(a);

        CHEEngine::AnomalyReport r;
        r.id = a.id;
        r.component = "GPU";
        r.component_id = "GPU" + std::to_string(t);
        r.score = 0.5;
        r.confidence = 0.7;
        r.severity = "warning";
        // Every tenth report repeats the one before and is held back.
        const int shown = i % 10 == 9 ? i - 1 : i;
        r.description = "event " + std::to_string(t) + "/" + std::to_string(shown);
        r.signals = {"a", "b"};
        r.timestamp = now;
        Peer::BuildAnomalyEvent(engine, r);
      }
    });
  }
  for (auto& p : producers) p.join();
  // Drained before counting, so that writes still queued for che_alert_pipeline are visible to the
  // query.
  ASSERT_TRUE(stack.Drain());

  EXPECT_EQ(Database::testing::ManagerConnection(stack.db).Int(
                "SELECT COUNT(*) FROM che_alert_pipeline"),
            kThreads * kCalls);
  EXPECT_LE(Peer::PotentialAnomalies(engine).size(), 500u);
  // Each thread holds back 300 / 10 = 30 repeats, so 3 * (300 - 30) = 810 events must pass.
  const std::int64_t passed = kThreads * (kCalls - kCalls / 10);
  EXPECT_EQ(journal.Count(), passed);
  EXPECT_EQ(Peer::AnomaliesDetected(engine), passed);
  EXPECT_EQ(static_cast<std::int64_t>(Peer::AlertHistory(engine).size()), passed);
}

}  // namespace
}  // namespace Kestrune::CHE
