// The cloud exchange of the engine the service runs: the priors fetch after
// start, the first rollup flush with the machine summary, advice for a raised
// alarm and its cache, and a stop that does not wait on a held request. The
// cloud is the fake TLS server behind the built-in host name.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/proposed_event.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/platform/base/clock.h"
#include "Core/shared-utils/config_manager.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/fake_cloud_rig.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using kestrune::testing::FakeCloudRig;
using kestrune::testing::ScriptedHttpAnswer;

constexpr const char* kEngineMachineId = "0a1b2c3d4e5f6789";

Json::Value ParseEngineJson(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::parseFromStream(builder, in, &root, &errors);
  return root;
}

// The service's start of the engine on the process-wide database, with the
// process-wide endpoint pointed at the fake cloud.
class CloudEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine, its cloud exporter and the endpoint are process-wide and
    // start once per process, as in the service; the start-up exchange
    // cannot happen a second time in one process (a repeat runs the test
    // anew in another process instead).
    static bool ran_in_this_process = false;
    if (ran_in_this_process) GTEST_SKIP() << "runs once per process";
    ran_in_this_process = true;
    started_ = true;
    ScriptCloud();
    kestrune::platform::HttpClientOptions options = rig_.ClientOptions();
    options.gate = &FakeCloudRig::ProcessOpenGate();
    CloudEndpoint::InstallProcessWide(options);

    auto& db = Database::DbOperationsHandler::GetInstance();
    ASSERT_TRUE(db.Initialize((dir_.path() / "kestrune.db").string()).success);
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables());
    ASSERT_TRUE(db.ExecuteSQL(std::string(
                                  "INSERT INTO machine_identity (machine_id, computer_name, "
                                  "hostname, user_name, user_full_name, company_name) VALUES ('") +
                              kEngineMachineId +
                              "', 'DESK-7', 'desk-7.lan', 'ops', 'Ops Team', 'Blue Harbor')")
                    .success);
    ASSERT_TRUE(db.ExecuteSQL(std::string("INSERT INTO hardware_inventory_snapshots (snapshot_id, "
                                          "machine_id, snapshot_hash) VALUES ('s1', '") +
                              kEngineMachineId + "', 'h1')")
                    .success);
    ASSERT_TRUE(db.ExecuteSQL(
                      "INSERT INTO hardware_components (snapshot_id, component_type, "
                      "component_index, model, properties) VALUES "
                      "('s1', 'CPU', 0, 'Ryzen 7 5800X', '{\"name\":\"AMD Ryzen 7 5800X\"}'), "
                      "('s1', 'Disk', 0, 'NVMe 1TB', '{\"disk_type\":\"NVMe\"}')")
                    .success);
  }

  void TearDown() override {
    if (!started_) return;
    kestrune::service::GetCheEngine().Stop();
    Database::DbWriteQueue::GetInstance().WaitForEmpty(10000);
    Database::DbOperationsHandler::GetInstance().Shutdown();
  }

  void ScriptCloud() {
    auto& server = rig_.Server();
    ScriptedHttpAnswer priors;
    priors.body =
        R"({"thresholds":[{"component":"CPU","metric":"utilization","state":"Working",)"
        R"("warn":71,"crit":93,"n":40}],"known_processes":{"Gaming":[{"executable":"Game.exe"}]},)"
        R"("ttl_s":7200})";
    server.Answer("GET", "/functions/v1/priors", priors);
    ScriptedHttpAnswer ok;
    ok.body = R"({"ok":true})";
    server.Answer("POST", "/functions/v1/ingest-rollup", ok);
    server.Answer("POST", "/functions/v1/ingest-signatures", ok);
    ScriptedHttpAnswer not_allowed;
    not_allowed.status = 405;
    server.Answer("OPTIONS", "/functions/v1/ingest-rollup", not_allowed);
    ScriptedHttpAnswer advice;
    advice.body =
        "{\"recommended_action_en\":\"Close the browser\","
        "\"recommended_action_el\":\"\xce\x9a\xce\xbb\xce\xb5\xce\xaf\xcf\x83\xcf\x84\xce\xb5 "
        "\xcf\x84\xce\xbf\xce\xbd browser\",\"tuned_thresholds\":{\"warn\":75}}";
    server.Answer("POST", "/functions/v1/advice", advice);
  }

  CHEEngine& StartEngine() {
    CHEEngine& engine = kestrune::service::GetCheEngine();
    engine.Initialize(nullptr, &Database::DbOperationsHandler::GetInstance());
    engine.Start();
    return engine;
  }

  // One-metric batches until the engine has counted its tenth sample, the
  // first that feeds the exporter.
  static void FeedTenBatches(CHEEngine& engine) {
    for (int i = 0; i < 10; ++i) {
      CHEEngine::TelemetryBatch batch;
      batch.metrics.push_back({"CPU", "Overall", "utilization_percent", 40.0 + i});
      batch.timestamp = 1;
      engine.ProcessTelemetryBatch(batch);
    }
  }

  std::size_t Count(const std::string& method, const std::string& path_prefix) {
    std::size_t n = 0;
    for (const auto& request : rig_.Server().Requests()) {
      if (request.method == method && request.target.rfind(path_prefix, 0) == 0) ++n;
    }
    return n;
  }

  static ProposedEvent Alarm(const std::string& component_id) {
    ProposedEvent event;
    event.component = "CPU";
    event.component_id = component_id;
    event.metric = "utilization";
    event.units = "%";
    event.value = 97.5;
    event.reference = 90;
    event.confidence = 0.95;
    event.severity = 3;
    event.title = "CPU saturated";
    event.timestamp = kestrune::platform::ToWallTicks(kestrune::platform::SystemClock().WallNow());
    return event;
  }

  kestrune::testing::TempDir dir_{"kestrune-cloud-engine"};
  FakeCloudRig rig_;
  bool started_ = false;
};

TEST_F(CloudEngineTest, PriorsRollupAndAdviceReachTheCloudAndStopIsNotHeldUp) {
  CHEEngine& engine = StartEngine();
  const auto started = std::chrono::steady_clock::now();

  // Priors: one GET about two seconds after the start, then applied.
  ASSERT_TRUE(testing::Eventually([&] { return Count("GET", "/functions/v1/priors") == 1; }, seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  ASSERT_TRUE(testing::Eventually(
      [&] { return CHEEngineTestPeer::KnownProcesses(engine).count(2) == 1; }, seconds(10)));
  const auto known = CHEEngineTestPeer::KnownProcesses(engine);
  EXPECT_EQ(known.at(2), (std::set<std::string>{"game"}));
  EXPECT_EQ(known.size(), 1u);
  auto* thresholds = const_cast<AdaptiveThresholdManager*>(engine.GetThresholdManager());
  ASSERT_NE(thresholds, nullptr);
  const ThresholdSet working = thresholds->GetThresholds("CPU", "utilization", 1);
  EXPECT_EQ(working.warning, 71);
  EXPECT_EQ(working.critical, 93);

  // The tenth sample: a probe, then the start-up rollup with the summary.
  FeedTenBatches(engine);
  ASSERT_TRUE(testing::Eventually(
      [&] { return Count("POST", "/functions/v1/ingest-rollup") == 1; }, seconds(30)));
  EXPECT_EQ(Count("OPTIONS", "/functions/v1/ingest-rollup"), 1u);
  Json::Value rollup;
  for (const auto& request : rig_.Server().Requests()) {
    if (request.method == "POST" && request.target == "/functions/v1/ingest-rollup") {
      rollup = ParseEngineJson(request.body);
      EXPECT_EQ(request.body.find(kEngineMachineId), std::string::npos);
    }
  }
  EXPECT_EQ(rollup["sample_count"].asInt(), 1) << rollup;
  ASSERT_TRUE(rollup["machine"].isObject()) << rollup;
  for (const char* left_out : {"computer_name", "hostname", "user_name", "user_full_name"}) {
    EXPECT_FALSE(rollup["machine"].isMember(left_out)) << left_out;
  }
  EXPECT_EQ(rollup["machine"]["company_name"].asString(), "Blue Harbor");
  ASSERT_TRUE(testing::Eventually(
      [&] {
        const Json::Value stats = ParseEngineJson(engine.GetCloudStatsJson());
        return stats["rollup_flushes"].asInt() == 1;
      },
      seconds(10)));
  const Json::Value stats = ParseEngineJson(engine.GetCloudStatsJson());
  EXPECT_EQ(stats["rollup_samples_total"].asInt(), 1) << stats;
  EXPECT_TRUE(stats["cloud_ok"].asBool()) << stats;
  ASSERT_TRUE(Database::DbWriteQueue::GetInstance().WaitForEmpty(10000));
  Database::DbOperationsHandler::CheCloudStatsRow row;
  ASSERT_TRUE(Database::DbOperationsHandler::GetInstance().LoadCheCloudStats(row).success);
  EXPECT_EQ(row.rollup_flushes, 1);

  // Advice: one request for the alarm, a cache hit for the same situation
  // on another component.
  engine.SubmitProposal(Alarm("GLOBAL"));
  EXPECT_EQ(Count("POST", "/functions/v1/advice"), 1u);
  engine.SubmitProposal(Alarm("CORE0"));
  EXPECT_EQ(Count("POST", "/functions/v1/advice"), 1u);
  const Json::Value advice_stats = ParseEngineJson(engine.GetCloudStatsJson());
  EXPECT_EQ(advice_stats["advice_success"].asInt(), 2) << advice_stats;
  EXPECT_EQ(advice_stats["advice_cache_hits"].asInt(), 1) << advice_stats;

  // A rollup answered a byte at a time stays within its phase limits until
  // its 4.8 s ceiling: the stop ends it instead of waiting that out.
  ScriptedHttpAnswer trickled(200, std::string(64, ' ') + R"({"ok":true})");
  trickled.trickle_interval = milliseconds(300);
  rig_.Server().Answer("POST", "/functions/v1/ingest-rollup", trickled);
  GetCloudExporter().RequestOpportunisticFlush();
  const std::size_t before = rig_.Server().RequestCount();
  FeedTenBatches(engine);
  ASSERT_TRUE(rig_.Server().WaitForRequests(before + 1, seconds(30)));
  const auto stop_started = std::chrono::steady_clock::now();
  engine.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, seconds(2));
}

}  // namespace
}  // namespace Kestrune::CHE
