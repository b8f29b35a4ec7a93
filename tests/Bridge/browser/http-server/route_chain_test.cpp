// The fixed chain of routes, its method rules and the first-run gate.
#include <gtest/gtest.h>

#include <string>

#include "Core/che/che_engine.h"
#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/Bridge/browser/http-server/identity_database.h"

namespace kestrune::testing {
namespace {

// How Prepare leaves the identity row. kComplete writes real names, kIncomplete writes the dashes
// placeholder as company, and kNoRow deletes the row. In the cases only kIncomplete closes the
// first-run gate.
enum class Identity { kComplete, kIncomplete, kNoRow };

// The exact body the cases expect wherever a request falls back to the UI index page.
constexpr char kIndex[] = "<!DOCTYPE html><title>Kestrune</title>";
constexpr char kJson[] = "application/json";
constexpr char kText[] = "text/plain";
constexpr char kHtml[] = "text/html";
// Body of the 503 a bridge-backed route answers when no bridge is set.
constexpr char kNotAvailable[] = "{\"error\":\"Service not available\"}";
// Body of the gate's 403 for gated /api requests; the non-/api row in the table expects only the
// error member.
constexpr char kGateRedirect[] = "{\"error\":\"first_run_required\",\"redirect\":\"/first-run\"}";
// JSON form of the 405. Some routes, such as anomaly-feedback, set-view and service/stop, answer
// 405 as plain text instead, and the table pins which form each route uses.
constexpr char kMethodJson[] = "{\"error\":\"Method Not Allowed\"}";

// One row of the table: the request, the identity and bridge state to set before it, and the exact
// status, Content-Type and body expected back.
struct RouteCase {
  std::string method;
  std::string target;
  Identity identity;
  bool bridge;
  int status;
  std::string content_type;
  std::string body;  // exact, or the start of it when `prefix`
  bool prefix = false;
  std::string call = "";  // the bridge call the request must make, if any
};

// Each test gets its own UI folder, server and identity database. The server's engine accessor
// hands out the fixture's fresh engine, so the degradation and status answers are fixed values.
class RouteChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteUiFixture(ui.path());
    harness.Start(ui.path());
    harness.server().SetEngineAccessor([this]() -> Kestrune::CHE::CHEEngine& { return engine; });
  }

  // Applies a row's identity state and bridge before its request. The bridge pointer is reset
  // every time, so a row with `bridge` false runs without one even after a row that set it.
  void Prepare(const RouteCase& c) {
    switch (c.identity) {
      case Identity::kComplete:
        database.SetIdentity("Blue Harbor", "Ops Team");
        break;
      case Identity::kIncomplete:
        database.SetIdentity("--", "Ops Team");
        break;
      case Identity::kNoRow:
        database.RemoveIdentity();
        break;
    }
    harness.server().SetGrpcBridge(c.bridge ? &harness.bridge : nullptr);
  }

  TempDir ui{"kestrune-ui"};
  Kestrune::CHE::CHEEngine engine;  // fresh: all-zero metrics
  IdentityDatabase database;
  // Declared after `database`, so the handler it is given already exists when it is built; the
  // gate then queries the rows SetIdentity and RemoveIdentity change.
  HttpServerHarness harness{ShortLimits(), &database.handler()};
};

// Sends every row in order against one running server. The rows fall into three groups: routes
// above the gate, which answer even with an incomplete identity; the gate itself; and routes that
// answer only once it is open.
TEST_F(RouteChainTest, EachRequestTakesItsRow) {
  using I = Identity;
  // Sent only to /api/che/resolve-anomaly. With an incomplete identity its POST row succeeds,
  // while its GET row with the same identity is stopped by the gate.
  const std::string resolve_body = "{\"anomalyId\":\"a1\",\"resolution\":\"fixed\"}";
  const RouteCase cases[] = {
      // Above the gate: open in every state.
      {"GET", "/api/sensors", I::kIncomplete, true, 200, kJson, "{\"from\":\"GetSensors\"}"},
      {"GET", "/api/sensors?x=1", I::kComplete, false, 503, kJson, kNotAvailable},
      {"GET", "/api/processes/cpu/extra", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetCpuProcesses\"}", false, "GetCpuProcesses(10)"},
      {"POST", "/api/processes/memory?limit=5", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetMemoryProcesses\"}", false, "GetMemoryProcesses(5)"},
      {"GET", "/api/processes/gpu", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetGpuProcesses\"}"},
      {"GET", "/api/processes/disk", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetDiskProcesses\"}"},
      {"GET", "/api/processes/network", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetNetworkProcesses\"}"},
      {"GET", "/api/processes", I::kComplete, true, 200, kJson, "{\"from\":\"GetProcesses\"}"},
      {"GET", "/api/telemetry", I::kIncomplete, true, 200, kJson, "{\"from\":\"GetTelemetry\"}"},
      {"GET", "/api/alerts", I::kIncomplete, false, 200, kJson, "{\"alerts\":[],\"count\":0,",
       true},
      {"POST", "/api/alerts/abc/close", I::kIncomplete, false, 400, kJson,
       "{\"error\":\"Unknown action\"}"},
      {"GET", "/api/alerts/7/acknowledge", I::kComplete, false, 200, kHtml, kIndex},
      {"GET", "/api/bottleneck", I::kIncomplete, true, 200, kJson, "{\"bottlenecks\":[]}"},
      {"GET", "/api/degradation", I::kComplete, true, 200, kJson,
       "{\"degradation\":{\"overall_health\":98.8,\"system_status\":\"0\","
       "\"degradation_rate\":0.015,\"components\":{\"cpu_health\":100,"
       "\"memory_health\":100,\"gpu_health\":100,\"storage_health\":100}}}"},
      {"GET", "/api/recommendations", I::kComplete, true, 200, kJson,
       "{\"recommendations\":[]}"},
      {"POST", "/api/che/anomaly-history", I::kIncomplete, false, 200, kJson, "{\"anomalies\":[]}"},
      {"GET", "/api/che/potential-anomalies", I::kComplete, false, 200, kJson,
       "{\"potential\":[]}"},
      {"GET", "/api/che/decision-records?tier=alarm", I::kComplete, true, 200, kJson,
       "{\"pipelineEnabled\":true,\"earlyWarnings\":[],\"alarms\":[]}"},
      {"POST", "/api/che/decision-records", I::kIncomplete, false, 200, kJson,
       "{\"pipelineEnabled\":true,\"earlyWarnings\":[],\"alarms\":[]}"},
      // No feed is reachable here: the empty plan of the day.
      {"POST", "/api/update/check", I::kComplete, true, 200, kJson,
       "{\"updates\":{\"channel\":\"stable\",\"timestampUnix\":1735689600,"
       "\"components\":[]}}"},
      {"GET", "/api/update/check", I::kComplete, true, 405, kJson, kMethodJson},
      {"PUT", "/api/update/apply", I::kIncomplete, true, 405, kJson, kMethodJson},
      {"POST", "/api/update/apply", I::kIncomplete, true, 400, kJson,
       "{\"error\":\"No update plan available\"}"},
      {"GET", "/api/version", I::kComplete, true, 200, kJson,
       "{\"desktop\":{\"installed\":\"\",\"isLatest\":true},\"service\":", true},
      {"POST", "/api/che/anomaly-feedback", I::kComplete, true, 400, kJson,
       "{\"error\":\"Missing anomalyId or feedback\"}"},
      {"GET", "/api/che/anomaly-feedback", I::kComplete, true, 200, kHtml, kIndex},
      {"PUT", "/api/che/anomaly-feedback", I::kComplete, true, 405, kText, "Method Not Allowed"},
      {"POST", "/api/che/resolve-anomaly", I::kIncomplete, false, 200, kJson,
       "{\"status\":\"success\",\"message\":\"Anomaly marked as resolved\"}"},
      {"GET", "/api/che/resolve-anomaly", I::kIncomplete, false, 403, kJson, kGateRedirect},
      {"GET", "/api/che/summary", I::kComplete, true, 200, kJson,
       "{\"status\":{\"from\":\"GetCheStatus\"},\"statistics\":{\"from\":", true},
      {"GET", "/api/che/summary", I::kIncomplete, false, 503, kJson, kNotAvailable},
      {"GET", "/api/che/status", I::kComplete, true, 200, kJson,
       "{\"phase\":\"Initial Learning\",\"phaseNumber\":0,", true},
      {"POST", "/api/che/status", I::kIncomplete, false, 200, kJson,
       "{\"phase\":\"Initial Learning\",\"phaseNumber\":0,", true},
      {"GET", "/api/app/version", I::kIncomplete, true, 200, kJson, "{\"version\":\"0.0.0\"}"},
      {"GET", "/api/config", I::kIncomplete, false, 200, kJson, "{\"sections\":[", true},
      {"PUT", "/api/config", I::kComplete, false, 405, kJson, kMethodJson},
      // The gate while the owner is not recorded.
      {"GET", "/health", I::kIncomplete, false, 200, kText, "ok"},
      {"POST", "/health", I::kIncomplete, false, 200, kText, "ok"},
      {"GET", "/first-run", I::kIncomplete, false, 200, kHtml, "<!DOCTYPE html>", true},
      {"DELETE", "/first-run", I::kIncomplete, false, 405, kJson, kMethodJson},
      {"GET", "/", I::kIncomplete, false, 200, kHtml, "<!DOCTYPE html>\n<html", true},
      {"GET", "/assets/index-abc123.js", I::kIncomplete, false, 200, kHtml, "<!DOCTYPE html>\n",
       true},
      {"GET", "/api/stream", I::kIncomplete, true, 403, kJson, kGateRedirect},
      {"GET", "/api/che/statistics", I::kIncomplete, true, 403, kJson, kGateRedirect},
      {"GET", "/api/nothing", I::kIncomplete, true, 403, kJson, kGateRedirect},
      {"POST", "/api/service/stop", I::kIncomplete, true, 403, kJson, kGateRedirect},
      {"POST", "/somewhere", I::kIncomplete, true, 403, kJson,
       "{\"error\":\"first_run_required\"}"},
      // Below the gate once it is open (a complete row, or none at all).
      {"GET", "/health", I::kComplete, false, 200, kText, "ok"},
      {"GET", "/first-run", I::kComplete, false, 403, kText, "Identity already initialized"},
      {"PUT", "/first-run", I::kComplete, false, 405, kText, "Method Not Allowed"},
      {"GET", "/api/che/v2/ensemble", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetCheV2Ensemble\"}"},
      {"GET", "/api/che/v2/pipeline", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetCheV2Pipeline\"}"},
      {"GET", "/api/che/v2/thresholds", I::kNoRow, true, 200, kJson,
       "{\"from\":\"GetCheV2Thresholds\"}"},
      {"GET", "/api/che/v2/feedback", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetCheV2Feedback\"}"},
      {"GET", "/api/che/v2/feedback", I::kComplete, false, 503, kJson, kNotAvailable},
      {"GET", "/api/che/cloud-stats", I::kComplete, true, 200, kJson,
       "{\"advice_success\":0,\"advice_failure\":0,\"advice_cache_hits\":0,", true},
      {"DELETE", "/api/app-conflicts", I::kComplete, false, 200, kJson, "{\"conflicts\":[]}"},
      {"GET", "/api/inventory", I::kComplete, true, 200, kJson, "{\"from\":\"GetInventory\"}"},
      {"GET", "/api/health-predictions", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetHealthPredictions\"}"},
      {"GET", "/api/refresh-disks", I::kComplete, true, 200, kJson, "{\"from\":\"RefreshDisks\"}"},
      {"GET", "/api/set-view", I::kComplete, true, 405, kText, "Method Not Allowed"},
      {"GET", "/api/network", I::kComplete, true, 200, kJson, "{\"from\":\"GetNetworkTelemetry\"}"},
      {"GET", "/api/network/inventory", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetNetworkTelemetry\"}"},
      {"GET", "/api/network/stats", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetNetworkTelemetry\"}"},
      {"GET", "/api/verify-process", I::kComplete, true, 200, kHtml, kIndex},
      {"GET", "/api/system-status", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetSystemStatus\"}"},
      {"GET", "/api/che/statistics", I::kNoRow, true, 200, kJson,
       "{\"from\":\"GetCheStatistics\"}"},
      {"GET", "/api/che/learning-progress", I::kComplete, true, 200, kJson,
       "{\"from\":\"GetCheLearningProgress\"}"},
      {"GET", "/api/service/stop", I::kComplete, true, 405, kText, "Method Not Allowed"},
      {"GET", "/api/nothing", I::kComplete, true, 200, kHtml, kIndex},
      {"GET", "/settings/display", I::kNoRow, true, 200, kHtml, kIndex},
      {"POST", "/settings/display", I::kComplete, true, 405, kText, "Method Not Allowed"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Prepare(c);
    // Bridge calls are counted before the request, so a row with `call` can check that exactly one
    // new call was made and that it was the last one.
    const int calls_before = static_cast<int>(harness.bridge.Calls().size());
    const std::string body = c.target == "/api/che/resolve-anomaly" ? resolve_body : "";
    // The headers a page of this server sends (the disk reset needs them).
    const HttpAnswer answer =
        harness.Send(c.method, c.target, body, "Sec-Fetch-Site: same-origin\r\n");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("Content-Type"), c.content_type);
    if (c.prefix) {
      // Prefix rows compare only the start, for answers whose tail holds values this table does
      // not fix.
      EXPECT_EQ(answer.body.substr(0, c.body.size()), c.body);
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    if (!c.call.empty()) {
      const auto calls = harness.bridge.Calls();
      // ASSERT ends the whole test on a wrong count, so calls.back() is never compared against a
      // call from another request.
      ASSERT_EQ(static_cast<int>(calls.size()), calls_before + 1);
      EXPECT_EQ(calls.back(), c.call);
    }
  }
}

// The stream stays open, so each pass reads only up to the data of the first snapshot event, in
// both identity states.
TEST_F(RouteChainTest, TheUpdateEventStreamOpensWhateverTheFirstRunState) {
  for (const Identity identity : {Identity::kIncomplete, Identity::kComplete}) {
    // Prepare reads only the identity and bridge fields of this row.
    Prepare({"GET", "/api/update/events", identity, false, 200, "", ""});
    TestConnection connection(harness.port());
    ASSERT_TRUE(connection.Send(MakeRequest(harness.port(), "GET", "/api/update/events")));
    const std::string opening = connection.ReadUntil("event: snapshot\ndata: ");
    // 17 characters is exactly the status line with its CRLF.
    EXPECT_EQ(opening.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(opening.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    // The retry field must come right after the blank line that ends the headers, before the first
    // event.
    EXPECT_NE(opening.find("\r\n\r\nretry: 3000\n\nevent: snapshot\ndata: "), std::string::npos);
  }
}

// With both names set to dashes the gate is closed. Once the handler is shut down, the identity
// query fails and requests pass through, including the UI index.
TEST_F(RouteChainTest, AGateQueryThatFailsLetsRequestsThrough) {
  database.SetIdentity("--", "--");
  harness.server().SetGrpcBridge(&harness.bridge);
  EXPECT_EQ(harness.Get("/api/che/statistics").status, 403);
  database.stack.handler.Shutdown();  // every query fails from now on
  EXPECT_EQ(harness.Get("/api/che/statistics").status, 200);
  EXPECT_EQ(harness.Get("/").body, kIndex);
}

// A row opens the gate only when both names, trimmed of spaces, are non-empty and not dashes. " --
// " still counts as dashes, while " Blue " with " Ops " passes.
TEST_F(RouteChainTest, OnlyTrimmedNamesOtherThanDashesOpenTheGate) {
  harness.server().SetGrpcBridge(&harness.bridge);
  const struct {
    std::string company;
    std::string user;
    int status;
  } rows[] = {
      {"--", "Ops Team", 403}, {"Blue Harbor", "--", 403}, {"  ", "Ops Team", 403},
      {"", "Ops Team", 403},   {" -- ", "Ops", 403},       {" Blue ", " Ops ", 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.company + "/" + row.user);
    database.SetIdentity(row.company, row.user);
    // /api/inventory sits below the gate, so its status shows whether the gate is open.
    EXPECT_EQ(harness.Get("/api/inventory").status, row.status);
  }
}

}  // namespace
}  // namespace kestrune::testing
