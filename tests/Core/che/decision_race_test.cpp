#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/che_decision_manager.h"
#include "Core/che/feedback_learning.h"
#include "tests/Core/che/decision_manager_test_peer.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Database::testing::DatabaseStack;
using Database::testing::ManagerConnection;
using Database::testing::Rows;

// Producers on four keys, readers of the listings, feedback posters and a
// late handler for the learner, all at once while the clock moves.
TEST(DecisionRaceTest, ProposalsListingsAndVerdictsShareTheManagerAndTheLearner) {
  DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  kestrune::testing::FakeClock clock;
  CheDecisionManager manager(clock, [] { return std::string("spinner"); }, nullptr);
  manager.Initialize(&stack.handler);
  FeedbackLearning learner;

  constexpr int kProducers = 8;
  constexpr int kProposals = 400;
  // Each verdict queues two rows; a bounded number keeps the queue short.
  constexpr int kVerdicts = 150;
  std::atomic<int> producers_left{kProducers};
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kProposals; ++i) {
        ProposedEvent e;
        e.kind = t % 2 == 0 ? "che_anomaly" : "bottleneck";
        e.component = "CPU";
        e.component_id = "GLOBAL";
        e.metric.append("m").append(std::to_string(t % 4));
        e.units = '%';
        e.value = (i % 5) * 25.0;
        e.reference = 100;
        // Runs of high readings, then of low ones, so tracks rise and fall.
        e.confidence = (i / 20) % 2 == 0 ? 0.8 : 0.1;
        e.severity = i % 50 == 0 ? 3 : 1;
        e.reasons = {std::string("r").append(std::to_string(i % 3))};
        e.ttl_s = i % 7 == 0 ? 0 : 120;
        e.timestamp = kestrune::platform::ToWallTicks(clock.WallNow());
        manager.TrackProposedEvent(e);
      }
      --producers_left;
    });
  }
  threads.emplace_back([&] {
    while (producers_left > 0) {
      clock.Advance(std::chrono::seconds(7));
      std::this_thread::yield();
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (producers_left > 0) {
        for (const auto& alarm : manager.GetActiveAlarms()) EXPECT_FALSE(alarm.id.empty());
        for (const auto& warning : manager.GetEarlyWarnings()) EXPECT_FALSE(warning.id.empty());
      }
    });
  }
  for (int v = 0; v < 2; ++v) {
    threads.emplace_back([&, v] {
      for (int i = 0; i < kVerdicts; ++i) {
        learner.RecordFeedback("alert-" + std::to_string(v) + "-" + std::to_string(i), i % 3, "",
                               3);
        learner.BuildLearningOutcome();
        (void)learner.GetMetrics();
        (void)learner.GetLearningRecommendations();
      }
    });
  }
  // The learner gets its handler only once verdicts are coming in.
  threads.emplace_back([&] {
    while (learner.GetMetrics().total_feedback < kVerdicts / 2) std::this_thread::yield();
    learner.SetDatabaseHandler(&stack.handler);
  });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(stack.Drain());

  // Every raised track has its row active with its tier; every other row is
  // resolved.
  std::map<std::string, std::string> raised;
  for (const auto& [key, track] : CheDecisionManagerTestPeer::Tracks(manager)) {
    if (track.status == 2) raised[track.record_id] = "alarm";
    if (track.status == 1) raised[track.record_id] = "early_warning";
  }
  std::map<std::string, std::string> active;
  const Rows rows =
      ManagerConnection(stack.db).Query("SELECT alert_id, status, tier FROM alerts");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    if (row[1] == "active") {
      active[row[0]] = row[2];
    } else {
      EXPECT_EQ(row[1], "resolved") << row[0];
    }
  }
  EXPECT_EQ(active, raised);
  EXPECT_EQ(learner.GetMetrics().total_feedback, 2 * kVerdicts);
}

}  // namespace
}  // namespace Kestrune::CHE
