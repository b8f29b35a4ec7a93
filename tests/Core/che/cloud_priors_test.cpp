/*
 * Checks FetchCloudPriors end to end. The bucket key is built from the newest hardware snapshot in
 * a test database and sent as a GET to the fake cloud host. The answer's thresholds are applied to
 * a real AdaptiveThresholdManager, and its known-process lists and time to live go to recording
 * hooks. Each case uses a fresh PriorsRig and compares every threshold against the manager's
 * defaults, so absent fields must leave defaults untouched. The failure cases cover a missing
 * manager, an answer without a body, wrongly typed fields that throw partway through, and a closed
 * gate that must send nothing.
 */
#include "Core/che/cloud_priors.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_services.h"
#include "tests/Core/che/recording_cloud_hooks.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud_rig.h"
#include "tests/support/fake_cloud_server.h"

namespace Kestrune::CHE {
namespace {

using kestrune::testing::FakeCloudRig;
using kestrune::testing::ScriptedHttpAnswer;
using KnownLists = std::unordered_map<std::int32_t, std::vector<std::string>>;

// Scripted without the query, since the query carries the bucket key, which varies by case.
constexpr char kPriorsPath[] = "/functions/v1/priors";

// The fake cloud host, a real threshold manager and a database whose newest
// snapshot gives the bucket key.
struct PriorsRig {
  // open_gate goes to the fake rig. A schema failure is reported, but construction goes on.
  explicit PriorsRig(bool open_gate = true) : rig(open_gate) {
    EXPECT_TRUE(stack.OpenWithSchema());
  }

  // Holds pointers to this rig's members, so the services are usable only while the PriorsRig
  // lives.
  CloudServices Services() {
    CloudServices services;
    services.endpoint = &endpoint;
    services.hooks = &hooks;
    services.clock = &clock;
    services.database = &stack.handler;
    return services;
  }
  bool Fetch() { return FetchCloudPriors(&manager, Services()); }
  // Scripts a 200 answer with the given body for every GET on the priors path.
  void Serve(const std::string& body) {
    rig.Server().Answer("GET", kPriorsPath, ScriptedHttpAnswer(200, body));
  }
  // One identity and its snapshot with the given components, each
  // "(type, properties)" with the properties as SQL text or NULL.
  void StoreSnapshot(const std::string& components) {
    // Runs all three inserts in one Exec. An empty returned string means success. The caller's
    // tuples are appended as the components VALUES list and must name snapshot 's1'. A failing
    // ASSERT returns from StoreSnapshot only, not from the test.
    Database::testing::ManagerConnection raw(stack.db);
    ASSERT_EQ(raw.Exec("INSERT INTO machine_identity (machine_id, computer_name) VALUES ('m1', "
                       "'pc');"
                       "INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, "
                       "timestamp, snapshot_hash) VALUES ('s1', 'm1', 100, 'h1');"
                       "INSERT INTO hardware_components (snapshot_id, component_type, "
                       "component_index, properties) VALUES " +
                       components),
              "");
  }

  FakeCloudRig rig;
  CloudEndpoint endpoint{FakeCloudRig::kBaseUrl, rig.ClientOptions()};
  Database::testing::DatabaseStack stack;
  // Records what the priors hand the engine; a priors fetch must reach no
  // other engine operation.
  testing::RecordingCloudHooks hooks;
  kestrune::testing::FakeClock clock;
  // Declared after clock, so the manager is built with an already-constructed clock.
  AdaptiveThresholdManager manager{clock};
};

// Components stored with NULL properties fall back to "unk" parts. A named CPU and an SSD disk
// yield the key shown, with "unk" still used for the absent GPU.
TEST(CloudPriorsTest, AsksForTheSnapshotsBucket) {
  const struct {
    const char* name;
    std::string components;
    std::string bucket_key;
  } cases[] = {
      {"components without properties",
       "('s1', 'CPU', 0, NULL), ('s1', 'GPU', 1, NULL), ('s1', 'Disk', 2, NULL)",
       "cpu_unk_gpu_unk_unk"},
      {"named parts",
       "('s1', 'CPU', 0, '{\"name\":\"Intel(R) Core(TM) i7-9700K\"}'), "
       "('s1', 'Disk', 1, '{\"disk_type\":\"SSD\"}')",
       "cpu_intelr_coret_gpu_unk_ssd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriorsRig t;
    t.StoreSnapshot(c.components);
    // An empty object still counts as success and still sends the request.
    t.Serve("{}");
    EXPECT_TRUE(t.Fetch());
    const auto requests = t.rig.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target,
              std::string(kPriorsPath) + "?bucket_key=" + c.bucket_key + "&days=7&top=20");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Kestrune/PriorsFetcher");
    EXPECT_EQ(requests[0].Header("Accept"), "application/json");
    // Even an empty answer must reach no engine operation besides the known-process hand-over.
    EXPECT_EQ(t.hooks.CallsOtherThanKnownProcesses(), 0u);
  }
}

TEST(CloudPriorsTest, AnswersBecomeThresholdsAndKnownProcesses) {
  // State numbers follow the cases: no state or an unrecognised label gives 0, "Working" 1,
  // "Gaming" 2 and "Conferencing" 3. Lower-case "working" and the number 3 both give 0.
  struct ExpectedThreshold {
    const char* component;
    const char* metric;
    std::int32_t state;
    std::optional<double> warning;  // nothing: the default stays
    std::optional<double> critical;
    std::optional<std::int32_t> samples;
  };
  // Without ttl_s, the known-process call carries 3600. warn 0 leaves the warning at its default.
  // Reals are truncated: 12.9 becomes 12 and 150.9 becomes 150. Within a list, duplicates are
  // dropped, "name" entries and non-string executables are ignored, and case and order are kept.
  // Unknown state keys, non-array lists and empty lists hand nothing over. Any failed parse hands
  // over nothing at all.
  const struct {
    const char* name;
    std::string body;
    bool expected;
    std::vector<ExpectedThreshold> thresholds;  // every entry the manager holds afterwards
    std::optional<std::int32_t> ttl_s;          // nothing: no known-process call
    KnownLists known;
  } cases[] = {
      {"only a time to live clears the known processes", "{\"ttl_s\":7200}", true, {}, 7200, {}},
      {"no state is idle",
       "{\"thresholds\":[{\"component\":\"CPU\",\"metric\":\"utilization\",\"warn\":70,"
       "\"crit\":90,\"n\":150}]}",
       true,
       {{"CPU", "utilization", 0, 70, 90, 150}},
       3600,
       {}},
      {"warn 0 changes only the critical value",
       "{\"thresholds\":[{\"component\":\"CPU\",\"metric\":\"utilization\","
       "\"state\":\"Working\",\"warn\":0,\"crit\":95}]}",
       true,
       {{"CPU", "utilization", 1, std::nullopt, 95, std::nullopt}},
       3600,
       {}},
      {"state labels, exactly as spelt",
       "{\"thresholds\":[{\"component\":\"A\",\"metric\":\"m\",\"state\":\"Gaming\",\"warn\":1},"
       "{\"component\":\"B\",\"metric\":\"m\",\"state\":\"Conferencing\",\"warn\":2},"
       "{\"component\":\"C\",\"metric\":\"m\",\"state\":\"working\",\"warn\":3},"
       "{\"component\":\"D\",\"metric\":\"m\",\"state\":3,\"warn\":4}]}",
       true,
       {{"A", "m", 2, 1, std::nullopt, std::nullopt},
        {"B", "m", 3, 2, std::nullopt, std::nullopt},
        {"C", "m", 0, 3, std::nullopt, std::nullopt},
        {"D", "m", 0, 4, std::nullopt, std::nullopt}},
       3600,
       {}},
      {"elements that are not objects are skipped, texts that are not strings are empty",
       "{\"thresholds\":[1,\"x\",null,{\"component\":5,\"metric\":\"m\",\"warn\":3}]}",
       true,
       {{"", "m", 0, 3, std::nullopt, std::nullopt}},
       3600,
       {}},
      {"reals are truncated where whole numbers are meant",
       "{\"ttl_s\":12.9,\"thresholds\":[{\"component\":\"CPU\",\"metric\":\"utilization\","
       "\"n\":150.9}]}",
       true,
       {{"CPU", "utilization", 0, std::nullopt, std::nullopt, 150}},
       12,
       {}},
      {"a name given twice is handed over once",
       "{\"known_processes\":{\"Gaming\":[{\"executable\":\"Game.exe\"},"
       "{\"executable\":\"Game.exe\"},{\"name\":\"launcher.exe\"}]}}",
       true,
       {},
       3600,
       {{2, {"Game.exe"}}}},
      {"empty, unknown and malformed lists hand nothing over; case and order are kept",
       "{\"known_processes\":{\"Working\":[],\"Conferencing\":\"zoom.exe\",\"Busy\":[{"
       "\"executable\":\"x.exe\"}],\"Idle\":[{\"executable\":\"B.exe\"},{\"executable\":"
       "\"a.exe\"},{\"executable\":\"b.exe\"},{\"executable\":7},\"c.exe\"]}}",
       true,
       {},
       3600,
       {{0, {"B.exe", "a.exe", "b.exe"}}}},
      {"known processes that are not an object", "{\"known_processes\":[1]}", true, {}, 3600, {}},
      {"an array root", "[{\"ttl_s\":60}]", false, {}, std::nullopt, {}},
      {"not JSON", "{", false, {}, std::nullopt, {}},
      {"nesting past the reader's limit", std::string(1100, '[') + std::string(1100, ']'), false,
       {}, std::nullopt, {}},
      {"an error page", "error", false, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriorsRig t;
    t.Serve(c.body);
    EXPECT_EQ(t.Fetch(), c.expected);

    // The manager's total must equal the expected list, so any entry the answer should not create
    // shows up here.
    EXPECT_EQ(t.manager.GetStatistics().total, static_cast<std::int32_t>(c.thresholds.size()));
    for (const auto& e : c.thresholds) {
      SCOPED_TRACE(std::string(e.component) + "/" + e.metric + "/" + std::to_string(e.state));
      // Unset expectations fall back to the manager's defaults for that key, checking that
      // unmentioned fields stay at the default.
      const ThresholdSet defaults = t.manager.GetDefaultThresholds(e.component, e.metric, e.state);
      const ThresholdSet set = t.manager.GetThresholds(e.component, e.metric, e.state);
      EXPECT_EQ(set.warning, e.warning.value_or(defaults.warning));
      EXPECT_EQ(set.critical, e.critical.value_or(defaults.critical));
      EXPECT_EQ(set.samples, e.samples.value_or(defaults.samples));
    }
    // Every successful fetch makes exactly one known-process call; a failed parse makes none.
    if (c.ttl_s) {
      const auto known_calls = t.hooks.KnownProcessCalls();
      ASSERT_EQ(known_calls.size(), 1u);
      EXPECT_EQ(known_calls[0].ttl_s, *c.ttl_s);
      EXPECT_EQ(known_calls[0].lists, c.known);
    } else {
      EXPECT_TRUE(t.hooks.KnownProcessCalls().empty());
    }
    EXPECT_EQ(t.hooks.CallsOtherThanKnownProcesses(), 0u);
  }
}

// Each block uses its own rig so state from one failure cannot leak into the next.
TEST(CloudPriorsTest, FailuresApplyNothingOrStopWhereTheAnswerTurnsBad) {
  {
    SCOPED_TRACE("no threshold manager: no request");
    PriorsRig t;
    t.Serve("{\"ttl_s\":60}");
    // Without a manager, the fetch returns false before opening any connection.
    EXPECT_FALSE(FetchCloudPriors(nullptr, t.Services()));
    EXPECT_EQ(t.rig.Server().ConnectionCount(), 0u);
    EXPECT_TRUE(t.hooks.KnownProcessCalls().empty());
  }
  {
    SCOPED_TRACE("an answer without a body");
    PriorsRig t;
    t.rig.Server().Answer("GET", kPriorsPath, ScriptedHttpAnswer(204));
    EXPECT_FALSE(t.Fetch());
    // The request is sent, but a 204 has no body, so nothing is applied.
    EXPECT_EQ(t.rig.Server().RequestCount(), 1u);
    EXPECT_TRUE(t.hooks.KnownProcessCalls().empty());
  }
  {
    SCOPED_TRACE("a string warning in the second element");
    PriorsRig t;
    t.Serve(
        "{\"known_processes\":{\"Idle\":[{\"executable\":\"a.exe\"}]},\"thresholds\":["
        "{\"component\":\"CPU\",\"metric\":\"utilization\",\"warn\":40},"
        "{\"component\":\"GPU\",\"metric\":\"load\",\"warn\":\"x\"},"
        "{\"component\":\"Disk\",\"metric\":\"temperature\",\"warn\":50}]}");
    // The second element's string warning throws Json::LogicError out of the fetch. By then the
    // first threshold is already applied and the third is not. Known processes are not handed
    // over, even though they come first in the body.
    EXPECT_THROW(t.Fetch(), Json::LogicError);
    EXPECT_EQ(t.manager.GetStatistics().total, 1);
    EXPECT_EQ(t.manager.GetThresholds("CPU", "utilization", 0).warning, 40);
    EXPECT_TRUE(t.hooks.KnownProcessCalls().empty());
  }
  {
    SCOPED_TRACE("a string time to live: nothing applied");
    PriorsRig t;
    t.Serve(
        "{\"ttl_s\":\"x\",\"thresholds\":[{\"component\":\"CPU\",\"metric\":\"m\",\"warn\":1}]}");
    // A string time to live throws before any threshold is applied.
    EXPECT_THROW(t.Fetch(), Json::LogicError);
    EXPECT_EQ(t.manager.GetStatistics().total, 0);
    EXPECT_TRUE(t.hooks.KnownProcessCalls().empty());
  }
  {
    SCOPED_TRACE("a time to live past 32 bits");
    PriorsRig t;
    // A 20-digit time to live does not fit 32 bits and throws.
    t.Serve("{\"ttl_s\":99999999999999999999}");
    EXPECT_THROW(t.Fetch(), Json::LogicError);
    EXPECT_TRUE(t.hooks.KnownProcessCalls().empty());
  }
  {
    SCOPED_TRACE("the engine refusing the known processes");
    PriorsRig t;
    // The hook's error does not fail the fetch, and the thresholds stay applied.
    t.hooks.SetKnownProcessesError("engine is stopping");
    t.Serve("{\"thresholds\":[{\"component\":\"CPU\",\"metric\":\"utilization\",\"crit\":99}]}");
    EXPECT_TRUE(t.Fetch());
    EXPECT_EQ(t.hooks.KnownProcessCalls().size(), 1u);
    EXPECT_EQ(t.manager.GetThresholds("CPU", "utilization", 0).critical, 99);
  }
}

// In a normal installation the gate is closed: the fetch must fail at once,
// before any connection, even with the cloud host mapped to a live server.
TEST(CloudPriorsTest, ClosedGateFailsAtOnceWithoutTraffic) {
  // With the gate closed, the fetch must return false in under 100 ms, open no connection and
  // apply nothing.
  PriorsRig t(/*open_gate=*/false);
  t.Serve("{\"ttl_s\":60}");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.Fetch());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(t.rig.Server().ConnectionCount(), 0u);
  EXPECT_TRUE(t.hooks.KnownProcessCalls().empty());
  EXPECT_EQ(t.manager.GetStatistics().total, 0);
}

}  // namespace
}  // namespace Kestrune::CHE
