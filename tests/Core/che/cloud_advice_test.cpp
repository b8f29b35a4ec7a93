/*
 * Tests CloudAdvice: the request body it builds from the rig's database, registry salt, engine
 * hooks and clock, how answers become outputs and are cached per situation for their time to live,
 * how failed exchanges are counted, the statistics log line, and the closed gate. Each case uses
 * an AdviceTestRig whose fake server answers the advice POST and builds a CloudAdvice over the
 * rig's services, sometimes with its own RecordingCloudHooks so the advice reports of that client
 * alone can be checked. AdviceLogLines captures what the process-wide logger writes while a case
 * runs.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "Core/che/cloud_advice.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/platform/files/registry_store.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/che/advice_test_rig.h"
#include "tests/Core/che/recording_cloud_hooks.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/capture_log_sink.h"

namespace Kestrune::CHE {
namespace {

using testing::AdviceOutputs;
using testing::AdviceTestRig;
using testing::Ask;
using testing::CpuUtilizationEvent;
using testing::RecordingCloudHooks;
using AdviceReports = std::vector<RecordingCloudHooks::AdviceReport>;
using std::chrono::seconds;

// The machine_id written by StoreMachine; the golden-request case checks that this raw value never
// appears in the body, which carries a derived machine_hash instead.
constexpr char kRawMachineId[] = "1f2e3d4c5b6a7988";

// The che_engine lines of the process-wide logger while it lives.
class AdviceLogLines {
 public:
  AdviceLogLines() {
    // The level is raised before attaching so that both the DEBUG statistics line and the WARN
    // error lines of che_engine reach the sink.
    Logger::Instance().SetComponentLevel(LogCategory::che_engine, LogLevel::TRACE);
    Logger::Instance().AttachSink(&sink_);
  }
  // The logger is process-wide and outlives this object, so the sink member must be detached
  // before it is destroyed.
  ~AdviceLogLines() { Logger::Instance().DetachSink(&sink_); }
  // Copying is deleted because each object attaches and detaches exactly its own sink member.
  AdviceLogLines(const AdviceLogLines&) = delete;
  AdviceLogLines& operator=(const AdviceLogLines&) = delete;

  // The lines that begin with `prefix`, as level and text.
  std::vector<std::pair<LogLevel, std::string>> Starting(const std::string& prefix) const {
    // Only che_engine entries are kept, and rfind(prefix, 0) == 0 is a prefix test, so a prefix
    // found later in a line does not match.
    std::vector<std::pair<LogLevel, std::string>> lines;
    for (const auto& entry : sink_.Entries()) {
      if (entry.category == LogCategory::che_engine && entry.text.rfind(prefix, 0) == 0) {
        lines.emplace_back(entry.level, entry.text);
      }
    }
    return lines;
  }

 private:
  kestrune::testing::CaptureLogSink sink_;
};

class CloudAdviceTest : public ::testing::Test {
 protected:
  // The machine of the golden request: its identity row, a snapshot with
  // a CPU name and a disk type, and a stored salt 00 01 .. 1f.
  void StoreMachine() {
    // Only cases that call StoreMachine open the schema and store a machine; the others build
    // requests with machine_hash "m_unknown" and bucket key "cpu_unk_gpu_unk_unk".
    ASSERT_TRUE(rig_.database.OpenWithSchema());
    Database::testing::ManagerConnection raw(rig_.database.db);
    // Foreign keys are off only for these inserts and back on afterwards. The Disk row has both
    // disk_type SSD and type HDD, and the expected bucket key ends in "ssd", so disk_type is the
    // field that counts; with no GPU row the key holds "gpu_unk".
    ASSERT_EQ(raw.Exec("PRAGMA foreign_keys = OFF;"
                       "INSERT INTO machine_identity (machine_id, computer_name, user_name, "
                       "user_full_name, hostname) VALUES ('1f2e3d4c5b6a7988', 'DESKTOP-7Q', "
                       "'alice', 'Alice Example', 'desktop-7q');"
                       "INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, "
                       "timestamp, snapshot_hash, change_detected) VALUES "
                       "('s1', '1f2e3d4c5b6a7988', 100, 'h1', 0);"
                       "INSERT INTO hardware_components (snapshot_id, component_type, "
                       "component_index, properties) VALUES "
                       "('s1', 'CPU', 0, '{\"name\": \"Intel(R) Core(TM) i7-9700K\"}'),"
                       "('s1', 'Disk', 1, '{\"disk_type\": \"SSD\", \"type\": \"HDD\"}');"
                       "PRAGMA foreign_keys = ON;"),
              "");
    std::string salt;
    // Builds the 64-character hex text "000102…1f", two lowercase digits for each of 0 through 31.
    for (int i = 0; i < 32; ++i) salt += fmt::format("{:02x}", i);
    ASSERT_TRUE(rig_.registry.WriteString(kestrune::platform::RegistryHive::LocalMachine,
                                          CloudMachineHash::kSaltKey, CloudMachineHash::kSaltValue,
                                          salt));
  }

  AdviceTestRig rig_;
};

TEST_F(CloudAdviceTest, TheRequestDescribesTheSituationUnderTheMachinesPseudonym) {
  StoreMachine();
  // The expected body's timestamp_ms, 1709633700123, is this wall time in milliseconds.
  rig_.clock.SetWall(kestrune::platform::Clock::WallTime(std::chrono::milliseconds(1709633700123)));
  rig_.hooks.SetActivityLabel("Working");
  rig_.hooks.SetCauseProcess("chrome");
  rig_.Answer(R"({"recommended_action_en":"Close the browser"})");
  CloudAdvice advice(rig_.Services());

  EXPECT_TRUE(Ask(advice, CpuUtilizationEvent(97.46)).advised);

  const auto requests = rig_.Server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/functions/v1/advice");
  EXPECT_EQ(request.tls_server_name, "functions.kestrune.invalid");
  EXPECT_EQ(request.Header("User-Agent"), "Kestrune/CHE-Client");
  EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=utf-8");
  // The activity label becomes "state" and the cause process becomes the single top_processes
  // entry.
  EXPECT_EQ(request.body,
            R"({"version":"1.0",)"
            R"("machine_hash":"4b633969ff862a64e8df2dfb2c2e9c239738b72406709e638e6f7c5ff7beda2a",)"
            R"("bucket_key":"cpu_intelr_coret_gpu_unk_ssd","timestamp_ms":1709633700123,)"
            R"("state":"Working","component":"CPU","metric":"cpu_usage","value":97.46,)"
            R"("baseline":90,"persistence_s":60,"top_processes":[{"name":"chrome"}]})");
  for (const char* personal : {kRawMachineId, "DESKTOP-7Q", "alice", "Alice", "desktop-7q"}) {
    EXPECT_EQ(request.body.find(personal), std::string::npos) << personal;
  }
}

TEST_F(CloudAdviceTest, RequestBodiesStayValidForAnySituation) {
  rig_.clock.SetWall(kestrune::platform::Clock::WallTime(std::chrono::milliseconds(5)));
  // BuildAdviceRequestJson is called directly, with no machine stored, so only the event, label
  // and top process vary between rows.
  const struct {
    const char* name;
    ProposedEvent event;
    std::string label;
    std::string top_process;
    std::string body;
  } rows[] = {
      {"no identity, no snapshot, no top process", CpuUtilizationEvent(12.5, 0), "Idle", "",
       R"({"version":"1.0","machine_hash":"m_unknown","bucket_key":"cpu_unk_gpu_unk_unk",)"
       R"("timestamp_ms":5,"state":"Idle","component":"CPU","metric":"cpu_usage",)"
       R"("value":12.5,"baseline":0,"persistence_s":60})"},
      {"numbers that are not finite go out as 0",
       CpuUtilizationEvent(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()),
       "Working", "",
       R"({"version":"1.0","machine_hash":"m_unknown","bucket_key":"cpu_unk_gpu_unk_unk",)"
       R"("timestamp_ms":5,"state":"Working","component":"CPU","metric":"cpu_usage",)"
       R"("value":0,"baseline":0,"persistence_s":60})"},
      {"texts are escaped", CpuUtilizationEvent(1e-05, 1234567), "Work\"ing", "a\\b\x01.exe",
       R"({"version":"1.0","machine_hash":"m_unknown","bucket_key":"cpu_unk_gpu_unk_unk",)"
       R"("timestamp_ms":5,"state":"Work\"ing","component":"CPU","metric":"cpu_usage",)"
       R"("value":1e-05,"baseline":1.23457e+06,"persistence_s":60,)"
       R"("top_processes":[{"name":"a\\b\u0001.exe"}]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(BuildAdviceRequestJson(rig_.Services(), row.event, row.label, row.top_process),
              row.body);
  }
}

TEST_F(CloudAdviceTest, AnswersAreTakenAndCachedForTheirTimeToLive) {
  // Rows pin the cache rules: without cache_ttl_s an answer lives 900 s, expiring at exactly 900
  // (899 s is still a hit); 0 or a negative TTL gives no hit; a huge TTL still hits 20 years
  // later. Top-level warn is read and crit is not, and answers without texts are not advised and
  // not cached.
  const struct {
    const char* name;
    std::string body;
    AdviceOutputs outputs;
    seconds later;
    bool asked_again;
  } rows[] = {
      {"only the English text, 899 s later", R"({"recommended_action_en":"Close it"})",
       {true, "Close it", "", 0, 0}, seconds(899), false},
      {"only the English text, 900 s later", R"({"recommended_action_en":"Close it"})",
       {true, "Close it", "", 0, 0}, seconds(900), true},
      {"tuned thresholds",
       R"({"recommended_action_en":"a","recommended_action_el":"b",)"
       R"("tuned_thresholds":{"warn":80,"crit":95},"cache_ttl_s":120})",
       {true, "a", "b", 80, 95}, seconds(119), false},
      {"top-level thresholds without tuned ones",
       R"({"recommended_action_el":"b","warn":70,"crit":90})", {true, "", "b", 70, 0}, seconds(0),
       false},
      {"time to live 0", R"({"recommended_action_en":"a","cache_ttl_s":0})",
       {true, "a", "", 0, 0}, seconds(0), true},
      {"a huge time to live", R"({"recommended_action_en":"a","cache_ttl_s":99999999999999999999})",
       {true, "a", "", 0, 0}, seconds(20LL * 365 * 24 * 3600), false},
      {"a huge negative time to live",
       R"({"recommended_action_en":"a","cache_ttl_s":-99999999999999999999})",
       {true, "a", "", 0, 0}, seconds(0), true},
      {"no texts", R"({"tuned_thresholds":{"warn":70,"crit":90}})", {false, "", "", 70, 90},
       seconds(0), true},
      {"not JSON", "<html>busy</html>", {false, "", "", 0, 0}, seconds(0), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig_.Answer(row.body);
    // Each row gets a fresh client and hooks, so counters and reports start at zero, while the
    // server and clock are shared; hence the request count is taken as a difference.
    RecordingCloudHooks hooks;
    CloudAdvice advice(rig_.Services(&hooks));
    const std::size_t before = rig_.Server().RequestCount();

    EXPECT_EQ(Ask(advice, CpuUtilizationEvent(97.46)), row.outputs);
    rig_.clock.Advance(row.later);
    // 97.44 is the same situation.
    EXPECT_EQ(Ask(advice, CpuUtilizationEvent(97.44)), row.outputs);

    // A cache hit is counted neither as a call nor as a success: for the 899 s row the client
    // reports calls 1, success 1 and cache_hits 1 after two asks.
    const std::uint32_t calls = row.asked_again ? 2 : 1;
    EXPECT_EQ(rig_.Server().RequestCount() - before, calls);
    const AdviceCounters counters = advice.Counters();
    EXPECT_EQ(counters.advice_calls, calls);
    EXPECT_EQ(counters.advice_success, row.outputs.advised ? calls : 0);
    EXPECT_EQ(counters.advice_timeouts, 0u);
    EXPECT_EQ(counters.advice_cache_hits, row.asked_again ? 0u : 1u);
    EXPECT_EQ(advice.CacheSize(), row.outputs.advised ? 1u : 0u);

    AdviceReports reports;
    if (row.outputs.advised) {
      // Every advised ask yields one report, the second flagged as a cache hit unless the server
      // was asked again; elapsed is 0 because the rig's clock does not move during an exchange.
      reports = {{true, 0, false, ""}, {true, 0, !row.asked_again, ""}};
    }
    EXPECT_EQ(hooks.AdviceReports(), reports);
  }
}

TEST_F(CloudAdviceTest, FailedExchangesLeaveTheOutputsAndCountATimeOut) {
  kestrune::testing::ScriptedHttpAnswer closed;
  closed.close_without_answer = true;
  kestrune::testing::ScriptedHttpAnswer empty;
  empty.status = 204;
  kestrune::testing::ScriptedHttpAnswer error;
  error.status = 500;
  error.body = "error";
  kestrune::testing::ScriptedHttpAnswer error_with_advice;
  error_with_advice.status = 500;
  error_with_advice.body = R"({"recommended_action_en":"Restart it","warn":3})";

  // Distinct starting values make any overwrite visible. The error-page row shows a body that is
  // not JSON resetting warn and crit to 0 while the texts stay "keep", with no timeout and no
  // report.
  const AdviceOutputs start{false, "keep", "keep", 1.5, 2.5};
  const struct {
    const char* name;
    kestrune::testing::ScriptedHttpAnswer answer;
    AdviceOutputs outputs;
    std::uint32_t timeouts;
    AdviceReports reports;
  } rows[] = {
      {"closed without an answer", closed, start, 1, {{false, 0, false, ""}}},
      {"an empty body", empty, start, 1, {{false, 0, false, ""}}},
      // The status is not examined: a body is an answer.
      {"an error page", error, {false, "keep", "keep", 0, 0}, 0, {}},
      {"advice on an error status", error_with_advice, {true, "Restart it", "", 3, 0}, 0,
       {{true, 0, false, ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig_.Answer(row.answer);
    RecordingCloudHooks hooks;
    CloudAdvice advice(rig_.Services(&hooks));

    // Only a closed connection and a 204 with no body count as timeouts; both leave all five
    // outputs exactly as they started.
    EXPECT_EQ(Ask(advice, CpuUtilizationEvent(50), start), row.outputs);
    const AdviceCounters counters = advice.Counters();
    EXPECT_EQ(counters.advice_calls, 1u);
    EXPECT_EQ(counters.advice_timeouts, row.timeouts);
    EXPECT_EQ(counters.advice_success, row.outputs.advised ? 1u : 0u);
    EXPECT_EQ(hooks.AdviceReports(), row.reports);
  }
}

TEST_F(CloudAdviceTest, StatisticsAreLoggedAtEveryFiftiethAnsweredRequest) {
  AdviceLogLines log;
  rig_.Answer(R"({"recommended_action_en":"a"})");
  CloudAdvice advice(rig_.Services());
  // Forty-nine distinct values give 49 calls; the repeat of 1 is a hit and does not count, so no
  // line is written yet.
  for (int value = 1; value <= 49; ++value) Ask(advice, CpuUtilizationEvent(value));
  Ask(advice, CpuUtilizationEvent(1));  // a cache hit
  EXPECT_TRUE(log.Starting("[CHE Advice]").empty());
  ASSERT_EQ(advice.Counters().advice_calls, 49u);

  // The fiftieth call writes one DEBUG line with the counters; the cache hit already counted
  // appears as cache_hits=1.
  Ask(advice, CpuUtilizationEvent(50));
  const std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::DEBUG, "[CHE Advice] calls=50, success=50, timeouts=0, cache_hits=1"}};
  EXPECT_EQ(log.Starting("[CHE Advice]"), expected);
}

TEST_F(CloudAdviceTest, FailingEngineQueries) {
  rig_.Answer(R"({"recommended_action_en":"a"})");
  AdviceLogLines log;

  // Without the activity label there is no situation to ask about.
  rig_.hooks.SetActivityLabel("", "no activity detector");
  // The hooks are read on each ask, so the labels changed further down take effect on this same
  // client.
  CloudAdvice advice(rig_.Services());
  EXPECT_EQ(Ask(advice, CpuUtilizationEvent(50)), AdviceOutputs{});
  const std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::WARN, "CHE cloud advice error: no activity detector"}};
  EXPECT_EQ(log.Starting("CHE cloud advice error"), expected);
  EXPECT_EQ(rig_.Server().RequestCount(), 0u);
  EXPECT_TRUE(rig_.hooks.AdviceReports().empty());

  // Without the cause process the request goes without one.
  rig_.hooks.SetActivityLabel("Gaming");
  // A failing cause process does not stop the request; the body just lacks top_processes and, as
  // the count below shows, no further error line is logged.
  rig_.hooks.SetCauseProcess("", "process list unavailable");
  EXPECT_TRUE(Ask(advice, CpuUtilizationEvent(50)).advised);
  const auto requests = rig_.Server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("state":"Gaming")"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("top_processes"), std::string::npos);
  EXPECT_EQ(log.Starting("CHE cloud advice error").size(), 1u);
}

TEST_F(CloudAdviceTest, StoringAnAnswerDropsTheExpiredOnes) {
  rig_.Answer(R"({"recommended_action_en":"a","cache_ttl_s":1})");
  CloudAdvice advice(rig_.Services());
  // Values 1 and 2 are different situations, so two entries with a one-second TTL are stored.
  Ask(advice, CpuUtilizationEvent(1));
  Ask(advice, CpuUtilizationEvent(2));
  EXPECT_EQ(advice.CacheSize(), 2u);

  rig_.clock.Advance(seconds(2));
  // Two seconds later both old entries have expired; storing the TTL-0 answer for value 3 removes
  // them and keeps the new one, leaving size 1.
  rig_.Answer(R"({"recommended_action_en":"b","cache_ttl_s":0})");
  EXPECT_EQ(Ask(advice, CpuUtilizationEvent(3)).en, "b");
  // The new answer stays although it expired at once; the two old ones are gone.
  EXPECT_EQ(advice.CacheSize(), 1u);

  // Storing this 60-second answer in turn removes the TTL-0 entry, so the size stays 1 and the
  // repeated ask for 4 is the only hit.
  rig_.Answer(R"({"recommended_action_en":"c","cache_ttl_s":60})");
  EXPECT_EQ(Ask(advice, CpuUtilizationEvent(4)).en, "c");
  EXPECT_EQ(Ask(advice, CpuUtilizationEvent(4)).en, "c");
  EXPECT_EQ(advice.CacheSize(), 1u);
  EXPECT_EQ(advice.Counters().advice_cache_hits, 1u);
  // Four requests: values 1, 2, 3 and the first ask for 4.
  EXPECT_EQ(rig_.Server().RequestCount(), 4u);
}

TEST(CloudAdviceClosedGateTest, NothingLeavesTheMachine) {
  // A separate rig whose gate is closed while aiming at the built-in base URL.
  AdviceTestRig rig(false, CloudEndpoint::BuiltInBaseUrl());
  rig.Answer(R"({"recommended_action_en":"a"})");
  CloudAdvice advice(rig.Services());

  // The ask is timed on the steady clock to show the refusal returns at once instead of waiting
  // out a network timeout; it still counts one call and one timeout.
  const auto start = std::chrono::steady_clock::now();
  const AdviceOutputs outputs = Ask(advice, CpuUtilizationEvent(97.46));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  EXPECT_EQ(outputs, AdviceOutputs{});
  EXPECT_EQ(rig.Server().ConnectionCount(), 0u);
  EXPECT_EQ(rig.Server().RequestCount(), 0u);
  const AdviceCounters counters = advice.Counters();
  EXPECT_EQ(counters.advice_calls, 1u);
  EXPECT_EQ(counters.advice_timeouts, 1u);
  EXPECT_EQ(rig.hooks.AdviceReports(), (AdviceReports{{false, 0, false, ""}}));
}

}  // namespace
}  // namespace Kestrune::CHE
