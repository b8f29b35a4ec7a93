// The decision manager with the real advice function over the process-wide
// endpoint and hooks. Both can be installed once per process, so every case
// of the process shares one fake cloud behind them and looks only at what
// its own raise added.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/che/alert_explanation_input.h"
#include "Core/che/che_decision_manager.h"
#include "Core/che/cloud_advice.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_engine_hooks.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/net/outbound_network_gate.h"
#include "tests/Core/che/advice_test_rig.h"
#include "tests/Core/che/recording_cloud_hooks.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud_rig.h"
#include "tests/support/fake_environment.h"

namespace Kestrune::CHE {
namespace {

using testing::RecordingCloudHooks;

// The gate of the process-wide endpoint: the process's own (closed) one
// until a case opens it.
//
// Threading: SetOpen and the checks may be called from any thread.
class AdviceCaseGate final : public kestrune::platform::OutboundNetworkGate {
 public:
  AdviceCaseGate() : OutboundNetworkGate(kestrune::testing::FakeEnvironment{}) {}

  void SetOpen(bool open) { open_.store(open); }
  bool CheckHost(std::string_view host) const override { return Current().CheckHost(host); }
  bool CheckAddress(const sockaddr* address) const override {
    return Current().CheckAddress(address);
  }

 private:
  const OutboundNetworkGate& Current() const {
    return open_.load() ? kestrune::testing::FakeCloudRig::ProcessOpenGate()
                        : OutboundNetworkGate::Instance();
  }

  std::atomic<bool> open_{false};
};

// The fake cloud, the gate and the hooks that the process-wide endpoint and
// hooks are installed with, on the first use; they last until the process
// exits, as the endpoint does.
struct AdviceProcessCloud {
  AdviceProcessCloud() {
    kestrune::platform::HttpClientOptions options = rig.ClientOptions();
    options.gate = &gate;
    CloudEndpoint::InstallProcessWide(options);
    auto owned_hooks = std::make_unique<RecordingCloudHooks>();
    hooks = owned_hooks.get();
    CloudEngineHooks::InstallProcessWide(std::move(owned_hooks));
  }

  static AdviceProcessCloud& Get() {
    static AdviceProcessCloud cloud;
    return cloud;
  }

  kestrune::testing::FakeCloudRig rig;
  AdviceCaseGate gate;
  RecordingCloudHooks* hooks = nullptr;  // owned by the process-wide hooks
};

class AdviceThroughDecisionsTest : public ::testing::Test {
 protected:
  AdviceThroughDecisionsTest()
      : manager_(clock_, [] { return std::string(); }, TryFetchCloudAdvice) {
    EXPECT_TRUE(stack_.OpenWithSchema());
    manager_.Initialize(&stack_.handler);
  }

  // The process-wide endpoint reaches the fake as the built-in host; the
  // gate is the process's own (closed) one unless `open_gate`. What the
  // cloud, the hooks and the advice client saw before is set aside.
  void UseCloud(bool open_gate) {
    cloud_.gate.SetOpen(open_gate);
    requests_before_ = cloud_.rig.Server().RequestCount();
    connections_before_ = cloud_.rig.Server().ConnectionCount();
    reports_before_ = cloud_.hooks->AdviceReports().size();
    counters_before_ = CloudAdvice::Instance().Counters();
  }

  kestrune::testing::FakeCloudServer& Server() { return cloud_.rig.Server(); }
  // The requests and advice reports of this case.
  std::vector<kestrune::testing::RecordedHttpRequest> Requests() {
    const auto all = Server().Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(requests_before_), all.end()};
  }
  std::vector<RecordingCloudHooks::AdviceReport> AdviceReports() {
    const auto all = cloud_.hooks->AdviceReports();
    return {all.begin() + static_cast<std::ptrdiff_t>(reports_before_), all.end()};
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
  AdviceProcessCloud& cloud_ = AdviceProcessCloud::Get();
  std::size_t requests_before_ = 0;
  std::size_t connections_before_ = 0;
  std::size_t reports_before_ = 0;
  AdviceCounters counters_before_;
};

TEST_F(AdviceThroughDecisionsTest, CloudAdviceReplacesTheBuiltInActionAndTightensTheThreshold) {
  UseCloud(true);
  kestrune::testing::ScriptedHttpAnswer answer;
  // An answer the client may not keep, so that the process-wide cache never
  // answers a later case (or a repeat of this one) of the process.
  answer.body =
      R"({"recommended_action_en":"Close the browser",)"
      R"("recommended_action_el":"Κλείστε τον browser",)"
      R"("tuned_thresholds":{"warn":75,"crit":95},"cache_ttl_s":0})";
  Server().Answer("POST", "/functions/v1/advice", answer);

  const std::string id = RaiseAlarm();
  const std::vector<std::string> row = Row(id);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], "Close the browser\nΚλείστε τον browser");
  EXPECT_EQ(std::stod(row[1]), 75.0);

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tls_server_name, "functions.kestrune.invalid");
  EXPECT_NE(requests[0].body.find(R"("machine_hash":"m_unknown")"), std::string::npos);
  // The process-wide client times the exchange on the real clock.
  const auto reports = AdviceReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].success);
  EXPECT_FALSE(reports[0].cache_hit);
  EXPECT_GE(reports[0].elapsed_ms, 0);
}

TEST_F(AdviceThroughDecisionsTest, TheClosedGateKeepsTheBuiltInAction) {
  UseCloud(false);
  kestrune::testing::ScriptedHttpAnswer answer;
  answer.body = R"({"recommended_action_en":"Close the browser","warn":75})";
  Server().Answer("POST", "/functions/v1/advice", answer);

  const std::string id = RaiseAlarm();
  const AlertExplanationInput input{"CPU", "utilization", "%", 97.46, 90, "", "CHE_Test"};
  const std::vector<std::string> row = Row(id);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], BuildRecommendedAction(input, {"cpu_high"}));
  EXPECT_EQ(std::stod(row[1]), 90.0);

  EXPECT_EQ(Server().ConnectionCount(), connections_before_);
  EXPECT_EQ(CloudAdvice::Instance().Counters().advice_timeouts,
            counters_before_.advice_timeouts + 1);
  EXPECT_EQ(AdviceReports(),
            (std::vector<RecordingCloudHooks::AdviceReport>{{false, 0, false, ""}}));
}

}  // namespace
}  // namespace Kestrune::CHE
