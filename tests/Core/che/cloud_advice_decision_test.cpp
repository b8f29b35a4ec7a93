// The decision manager with the real advice function over the process-wide
// endpoint and hooks. Both can be installed once per process, and every
// case runs in a process of its own.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/alert_explanation_input.h"
#include "Core/che/che_decision_manager.h"
#include "Core/che/cloud_advice.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_engine_hooks.h"
#include "Core/platform/base/clock.h"
#include "tests/Core/che/advice_test_rig.h"
#include "tests/Core/che/recording_cloud_hooks.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud_rig.h"

namespace Kestrune::CHE {
namespace {

using testing::RecordingCloudHooks;

class AdviceThroughDecisionsTest : public ::testing::Test {
 protected:
  AdviceThroughDecisionsTest()
      : manager_(clock_, [] { return std::string(); }, TryFetchCloudAdvice) {
    EXPECT_TRUE(stack_.OpenWithSchema());
    manager_.Initialize(&stack_.handler);
  }

  // The process-wide endpoint reaches the fake as the built-in host; the
  // gate is the process's own (closed) one unless `open_gate`.
  void InstallCloud(bool open_gate) {
    cloud_.emplace(open_gate);
    // The open gate is the rig's process-long one, so the endpoint, which
    // outlives this test's rig, never points at a freed gate.
    CloudEndpoint::InstallProcessWide(cloud_->ClientOptions());
    auto hooks = std::make_unique<RecordingCloudHooks>();
    hooks_ = hooks.get();
    CloudEngineHooks::InstallProcessWide(std::move(hooks));
  }

  // An alarm at once: a first reading of 0.9.
  std::string RaiseAlarm() {
    ProposedEvent e = testing::CpuUtilizationEvent(97.46, 90);
    e.confidence = 0.9;
    e.severity = 2;
    e.reasons = {"cpu_high"};
    e.source = "CHE_Test";
    e.timestamp = kestrune::platform::ToWallTicks(clock_.WallNow());
    const Decision d = manager_.TrackProposedEvent(e);
    EXPECT_EQ(d.tier, 2);
    return d.record_id;
  }

  std::vector<std::string> Row(const std::string& id) {
    EXPECT_TRUE(stack_.Drain());
    const auto rows = Database::testing::ManagerConnection(stack_.db)
                          .Query("SELECT recommended_action, threshold_value FROM alerts WHERE "
                                 "alert_id = '" + id + "'");
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  }

  kestrune::testing::FakeClock clock_;
  Database::testing::DatabaseStack stack_;
  CheDecisionManager manager_;
  std::optional<kestrune::testing::FakeCloudRig> cloud_;
  RecordingCloudHooks* hooks_ = nullptr;
};

TEST_F(AdviceThroughDecisionsTest, CloudAdviceReplacesTheBuiltInActionAndTightensTheThreshold) {
  InstallCloud(true);
  kestrune::testing::ScriptedHttpAnswer answer;
  answer.body =
      R"({"recommended_action_en":"Close the browser",)"
      R"("recommended_action_el":"Κλείστε τον browser",)"
      R"("tuned_thresholds":{"warn":75,"crit":95}})";
  cloud_->Server().Answer("POST", "/functions/v1/advice", answer);

  const std::string id = RaiseAlarm();
  const std::vector<std::string> row = Row(id);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], "Close the browser\nΚλείστε τον browser");
  EXPECT_EQ(std::stod(row[1]), 75.0);

  const auto requests = cloud_->Server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tls_server_name, "functions.kestrune.invalid");
  EXPECT_NE(requests[0].body.find(R"("machine_hash":"m_unknown")"), std::string::npos);
  // The process-wide client times the exchange on the real clock.
  const auto reports = hooks_->AdviceReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].success);
  EXPECT_FALSE(reports[0].cache_hit);
  EXPECT_GE(reports[0].elapsed_ms, 0);
}

TEST_F(AdviceThroughDecisionsTest, TheClosedGateKeepsTheBuiltInAction) {
  InstallCloud(false);
  kestrune::testing::ScriptedHttpAnswer answer;
  answer.body = R"({"recommended_action_en":"Close the browser","warn":75})";
  cloud_->Server().Answer("POST", "/functions/v1/advice", answer);

  const std::string id = RaiseAlarm();
  const AlertExplanationInput input{"CPU", "utilization", "%", 97.46, 90, "", "CHE_Test"};
  const std::vector<std::string> row = Row(id);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], BuildRecommendedAction(input, {"cpu_high"}));
  EXPECT_EQ(std::stod(row[1]), 90.0);

  EXPECT_EQ(cloud_->Server().ConnectionCount(), 0u);
  EXPECT_EQ(CloudAdvice::Instance().Counters().advice_timeouts, 1u);
  EXPECT_EQ(hooks_->AdviceReports(),
            (std::vector<RecordingCloudHooks::AdviceReport>{{false, 0, false, ""}}));
}

}  // namespace
}  // namespace Kestrune::CHE
