// The telemetry, process and network routes over the bridge.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Bridge/browser/http-server/grpc_bridge_impl.h"
#include "Core/che/che_engine.h"
#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/support/capture_log_sink.h"

namespace kestrune::testing {
namespace {

// The 503 body each bridge-backed route sends while no bridge is attached.
constexpr char kNotAvailable[] = "{\"error\":\"Service not available\"}";
// What a page of this server sends; the disk reset answers nothing less.
constexpr char kSameOrigin[] = "Sec-Fetch-Site: same-origin\r\n";

// SetUp starts the server without a bridge, so each test chooses when Attach runs and can first
// check the answers given without one. The log sink is attached for the whole test and detached in
// TearDown.
class DataRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Instance().AttachSink(&log);
    harness.Start();
  }
  void TearDown() override { Logger::Instance().DetachSink(&log); }

  // Points the server at the harness's fake bridge, whose answers, throws and hooks are set per
  // operation and whose calls are recorded as text.
  void Attach() { harness.server().SetGrpcBridge(&harness.bridge); }

  // Lines of `category` at `level` whose text contains `part`.
  int LogCount(LogCategory category, LogLevel level, std::string_view part) const {
    int count = 0;
    for (const auto& entry : log.Entries()) {
      if (entry.category == category && entry.level == level &&
          entry.text.find(part) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  // Receives every log entry written between SetUp and TearDown. Tests call Clear before a step
  // whose lines they count alone.
  CaptureLogSink log;
  HttpServerHarness harness;
};

// One route and what it is expected to do in each of three states: no bridge, a bridge that
// returns an empty text, and a bridge that throws.
struct GetterRoute {
  std::string method;
  std::string target;
  std::string body;
  std::string operation;
  std::string empty_error;  // "" where an empty text is answered 200
  // True only for the eight sensor, process and telemetry routes. The others answer 503 without
  // writing "gRPC bridge not available".
  bool logs_missing_bridge;
  std::string exception_log;  // "" where the route logs nothing
  // The category the exception line is written under. The network and system-status routes and
  // set-view write under service_main, not http_server.
  LogCategory category;
};

// The three network routes share GetNetworkTelemetry, so the throw set for one route must be
// cleared before the next route's empty-text step. Otherwise that step would answer 500 with the
// thrown text instead of its own error.
TEST_F(DataRoutesTest, EachRouteAnswersMissingBridgeEmptyTextAndExceptions) {
  const GetterRoute routes[] = {
      {"GET", "/api/sensors", "", "GetSensors", "Failed to get sensor data", true,
       "[HTTP] Exception in sensors handler: ", LogCategory::http_server},
      {"GET", "/api/processes/cpu", "", "GetCpuProcesses", "Failed to get CPU process data", true,
       "[HTTP] Exception in CPU processes handler: ", LogCategory::http_server},
      {"GET", "/api/processes/memory", "", "GetMemoryProcesses",
       "Failed to get Memory process data", true,
       "[HTTP] Exception in Memory processes handler: ", LogCategory::http_server},
      {"GET", "/api/processes/gpu", "", "GetGpuProcesses", "Failed to get GPU process data", true,
       "[HTTP] Exception in GPU processes handler: ", LogCategory::http_server},
      {"GET", "/api/processes/disk", "", "GetDiskProcesses", "Failed to get Disk process data",
       true, "[HTTP] Exception in Disk processes handler: ", LogCategory::http_server},
      {"GET", "/api/processes/network", "", "GetNetworkProcesses",
       "Failed to get Network process data", true,
       "[HTTP] Exception in Network processes handler: ", LogCategory::http_server},
      {"GET", "/api/processes", "", "GetProcesses", "Failed to get process data", true,
       "[HTTP] Exception in processes handler: ", LogCategory::http_server},
      {"GET", "/api/telemetry", "", "GetTelemetry", "Failed to get telemetry data", true,
       "[HTTP] Exception in telemetry handler: ", LogCategory::http_server},
      {"GET", "/api/inventory", "", "GetInventory", "Failed to get inventory data", false, "",
       LogCategory::http_server},
      {"GET", "/api/refresh-disks", "", "RefreshDisks", "Failed to refresh disks", false, "",
       LogCategory::http_server},
      {"GET", "/api/network", "", "GetNetworkTelemetry", "Failed to get network telemetry", false,
       "[HTTP] Exception in network handler: ", LogCategory::service_main},
      {"GET", "/api/network/inventory", "", "GetNetworkTelemetry",
       "Failed to get network inventory", false,
       "[HTTP] Exception in network inventory handler: ", LogCategory::service_main},
      {"GET", "/api/network/stats", "", "GetNetworkTelemetry", "Failed to get network stats", false,
       "[HTTP] Exception in network stats handler: ", LogCategory::service_main},
      {"GET", "/api/system-status", "", "GetSystemStatus", "Failed to get system status", false,
       "[HTTP] Exception in system status handler: ", LogCategory::service_main},
      {"POST", "/api/verify-process", "{\"process_name\":\"a.exe\"}", "VerifyProcess", "", false,
       "[HTTP] Exception in verify process handler: ", LogCategory::http_server},
      {"POST", "/api/set-view", "{\"view\":\"cpu\"}", "SetActiveView", "", false,
       "[HTTP] Error setting active view: ", LogCategory::service_main},
  };
  // Quotes in the thrown text check two things: the 500 body escapes them as JSON, and the log
  // line keeps them as given.
  const std::string message = "near \"x\": syntax error";
  // The body is the message with each quote written as \" inside the "error" string.
  const std::string escaped = "{\"error\":\"near \\\"x\\\": syntax error\"}";
  for (const GetterRoute& route : routes) {
    SCOPED_TRACE(route.target);
    // No bridge.
    harness.server().SetGrpcBridge(nullptr);
    // Cleared so the count below sees only this request's line.
    log.Clear();
    HttpAnswer answer = harness.Send(route.method, route.target, route.body, kSameOrigin);
    // Set-view is the one route that works without a bridge: it stores the view as pending and
    // answers queued instead of 503.
    if (route.operation == "SetActiveView") {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "{\"success\":true,\"queued\":true}");
    } else {
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.body, kNotAvailable);
    }
    EXPECT_EQ(
        LogCount(LogCategory::http_server, LogLevel::ERROR, "[HTTP] gRPC bridge not available"),
        route.logs_missing_bridge ? 1 : 0);

    // An empty text.
    Attach();
    // The fake answers this text for the operation from now on. An empty text is an error for data
    // routes but passes through for verify-process and set-view, whose empty_error is "".
    harness.bridge.SetAnswer(route.operation, "");
    answer = harness.Send(route.method, route.target, route.body, kSameOrigin);
    if (route.empty_error.empty()) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "");
    } else {
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body, "{\"error\":\"" + route.empty_error + "\"}");
    }

    // A thrown message holding quotes: answered escaped, logged as given.
    harness.bridge.SetThrow(route.operation, message);
    // Cleared so the exception line is counted once for this route alone.
    log.Clear();
    answer = harness.Send(route.method, route.target, route.body, kSameOrigin);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, escaped);
    if (!route.exception_log.empty()) {
      EXPECT_EQ(LogCount(route.category, LogLevel::ERROR, route.exception_log + message), 1);
    }
    // A thrown bridge call must not take the server down; a plain health check still answers.
    EXPECT_EQ(harness.Get("/health").status, 200);
    // Restores a non-empty answer and removes the throw, so the next route that shares this
    // operation starts clean.
    harness.bridge.SetAnswer(route.operation, "{}");
    harness.bridge.ClearThrow(route.operation);
  }
}

// With no limit the GPU route asks the bridge for 10. Parsing follows std::stoi: leading "+" and
// trailing junk are accepted ("+7z" gives 7). Then the value is taken as unsigned, so -3 reaches
// the bridge as 4294967293, which is 2^32 - 3. A value stoi rejects becomes a 500 whose body is
// the exception's text.
TEST_F(DataRoutesTest, ProcessLimitsPassThroughOrFail) {
  Attach();
  const struct {
    std::string query;
    int status;
    std::string outcome;  // the bridge call, or the error body
  } cases[] = {
      {"", 200, "GetGpuProcesses(10)"},
      {"?limit=25&x=1", 200, "GetGpuProcesses(25)"},
      {"?limit=0", 200, "GetGpuProcesses(0)"},
      {"?limit=-3", 200, "GetGpuProcesses(4294967293)"},
      {"?x=1&limit=+7z", 200, "GetGpuProcesses(7)"},
      {"?limit=abc", 500, "{\"error\":\"invalid stoi argument\"}"},
      {"?limit=99999999999", 500, "{\"error\":\"stoi argument out of range\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    log.Clear();
    // No fetch headers are passed here; the limit routes are reads and so are served to a client
    // that says nothing.
    const HttpAnswer answer = harness.Get("/api/processes/gpu" + c.query);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      // The fake records each call as its name with the argument in parentheses, so the last entry
      // shows the limit that reached the bridge.
      EXPECT_EQ(harness.bridge.Calls().back(), c.outcome);
    } else {
      EXPECT_EQ(answer.body, c.outcome);
      // A stoi failure goes through the same exception path as a thrown bridge call, so the GPU
      // handler's error line is written once.
      EXPECT_EQ(LogCount(LogCategory::http_server, LogLevel::ERROR,
                         "[HTTP] Exception in GPU processes handler: "),
                1);
    }
  }
}

// The hook runs inside the bridge call and moves the harness's test clock. The handler then
// measures the call as taking exactly that long, with no real waiting.
TEST_F(DataRoutesTest, SlowSensorsAndTelemetryWithoutSourcesAreReported) {
  Attach();
  harness.bridge.SetHook("GetSensors",
                         [this] { harness.clock.Advance(std::chrono::milliseconds(501)); });
  EXPECT_EQ(harness.Get("/api/sensors").status, 200);
  EXPECT_EQ(LogCount(LogCategory::http_server, LogLevel::WARN,
                     "[WARNING] Sensors call took 501ms - potential performance issue!"),
            1);
  // 500 ms does not warn while 501 ms did, so the warning needs more than 500 ms. The count stays
  // at 1 because the log is not cleared between the two calls.
  harness.bridge.SetHook("GetSensors",
                         [this] { harness.clock.Advance(std::chrono::milliseconds(500)); });
  harness.Get("/api/sensors");
  EXPECT_EQ(LogCount(LogCategory::http_server, LogLevel::WARN, "Sensors call took"), 1);

  // A telemetry text is passed through unchanged even when it lacks a data-source field.
  harness.bridge.SetAnswer("GetTelemetry", "{\"cpu\":{}}");
  EXPECT_EQ(harness.Get("/api/telemetry").body, "{\"cpu\":{}}");
  harness.bridge.SetAnswer("GetTelemetry", "{\"dataSources\":{}}");
  // Either spelling of the data-source field counts as present. Of the three calls only the first,
  // which has neither, warns, so exactly one warning is expected.
  harness.Get("/api/telemetry");
  harness.bridge.SetAnswer("GetTelemetry", "{\"data_sources\":{}}");
  harness.Get("/api/telemetry");
  EXPECT_EQ(LogCount(LogCategory::http_server, LogLevel::WARN,
                     "[HTTP] WARNING: Telemetry JSON missing dataSources or data_sources field"),
            1);
}

// Without a bridge the view is only stored. The first Post therefore gets the queued answer and
// leaves "memory" pending.
TEST_F(DataRoutesTest, SetViewIsQueuedUntilTheBridgeComes) {
  EXPECT_EQ(harness.Post("/api/set-view", "{\"view\":\"memory\"}").body,
            "{\"success\":true,\"queued\":true}");
  EXPECT_EQ(harness.server().GetPendingView(), "memory");
  EXPECT_EQ(
      LogCount(LogCategory::service_main, LogLevel::INFO, "HTTP <- IN [Set View] - View: memory"),
      1);

  // The host hands the pending view over when it attaches the bridge.
  Attach();
  harness.bridge.SetAnswer("SetActiveView", "{\"success\":true,\"message\":\"View set to gpu\"}");
  const HttpAnswer answer = harness.Post("/api/set-view", "{\"view\":\"gpu\"}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"success\":true,\"message\":\"View set to gpu\"}");
  EXPECT_EQ(harness.bridge.Calls().back(), "SetActiveView(gpu)");
  // The pending view follows every accepted request, not only ones made while no bridge is
  // attached.
  EXPECT_EQ(harness.server().GetPendingView(), "gpu");
  EXPECT_EQ(
      LogCount(LogCategory::service_main, LogLevel::INFO, "HTTP -> OUT [Set View] - View: gpu"), 1);
  // Both Posts, queued and forwarded, write an incoming line in the http_server category.
  EXPECT_EQ(LogCount(LogCategory::http_server, LogLevel::INFO, "HTTP <- IN [Set View]"), 2);

  // An empty body, an empty view and a body without a view are all refused the same way before the
  // bridge is asked.
  for (const std::string body : {"", "{\"view\":\"\"}", "{\"other\":1}"}) {
    const HttpAnswer missing = harness.Post("/api/set-view", body);
    EXPECT_EQ(missing.status, 400) << body;
    EXPECT_EQ(missing.body, "{\"error\":\"Missing view\"}");
  }
  // Set-view takes only POST. A GET gets 405 and a warning naming the method it got.
  const HttpAnswer get = harness.Get("/api/set-view");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(LogCount(LogCategory::http_server, LogLevel::WARN,
                     "[HTTP] Warning: /api/set-view called with method GET (expected POST)"),
            1);
}

// The body is checked before the bridge. An empty or unparsable body, then a missing process_name,
// are refused first; only a complete body reaches the 503 for a missing bridge.
TEST_F(DataRoutesTest, VerifyProcessChecksItsBody) {
  EXPECT_EQ(harness.Post("/api/verify-process", "").body, "{\"error\":\"Invalid request body\"}");
  EXPECT_EQ(harness.Post("/api/verify-process", "{\"file_path\":\"/bin/x\"}").body,
            "{\"error\":\"Missing process_name\"}");
  EXPECT_EQ(harness.Post("/api/verify-process", "{\"process_name\":\"x\"}").status, 503);

  // A real bridge with no verifier set answers 200, and its own JSON carries the error; the server
  // passes it through.
  kestrune::service::GrpcBridgeImpl real_bridge;
  harness.server().SetGrpcBridge(&real_bridge);
  const HttpAnswer answer =
      harness.Post("/api/verify-process", "{\"process_name\":\"x\",\"file_path\":\"/bin/x\"}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"error\":\"Process verifier not set\"}");
  // Detached so the server does not keep the address of real_bridge, a local destroyed when the
  // test returns.
  harness.server().SetGrpcBridge(nullptr);
}

// Each network route first switches the active view to "network" and then fetches the telemetry.
// The order is read from the last two recorded calls.
TEST_F(DataRoutesTest, NetworkRoutesSwitchTheViewAndIgnoreItsFailure) {
  Attach();
  harness.bridge.SetAnswer("GetNetworkTelemetry", "{\"networkAdapters\":[]}");
  EXPECT_EQ(harness.Get("/api/network/stats").body, "{\"networkAdapters\":[]}");
  const auto calls = harness.bridge.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "SetActiveView(network)");
  EXPECT_EQ(calls.back(), "GetNetworkTelemetry");

  // Once the switch throws, the route still answers 200 with the telemetry, so a failed view
  // switch is ignored.
  harness.bridge.SetThrow("SetActiveView", "view failed");
  const HttpAnswer answer = harness.Get("/api/network");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"networkAdapters\":[]}");
}

TEST_F(DataRoutesTest, HealthPredictionsFallBackToTheEngine) {
  Kestrune::CHE::CHEEngine engine;
  // Neither a bridge nor an engine accessor is set at this point.
  EXPECT_EQ(harness.Get("/api/health-predictions").status, 503);  // nothing attached at all
  harness.server().SetEngineAccessor([&]() -> Kestrune::CHE::CHEEngine& { return engine; });

  HttpAnswer answer = harness.Get("/api/health-predictions");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"predictions\":[]}");

  Attach();
  // An empty bridge answer does not pass through; it is answered the same way the engine alone
  // was, as an empty predictions list. A non-empty answer is passed through as given.
  harness.bridge.SetAnswer("GetHealthPredictions", "");
  EXPECT_EQ(harness.Get("/api/health-predictions").body, "{\"predictions\":[]}");
  harness.bridge.SetAnswer("GetHealthPredictions", "{\"systemHealth\":\"Good\"}");
  EXPECT_EQ(harness.Get("/api/health-predictions").body, "{\"systemHealth\":\"Good\"}");
}

// Only the exact lower-case "incorrect" counts as a false alarm, with no case folding and no
// trimming.
TEST_F(DataRoutesTest, AnomalyFeedbackNeedsBothFieldsAndReachesTheEngine) {
  for (const auto& [feedback, false_alarm] :
       std::vector<std::pair<std::string, bool>>{{"incorrect", true},
                                                 {"Incorrect", false},
                                                 {"correct", false},
                                                 {"incorrect ", false}}) {
    EXPECT_EQ(kestrune::service::HttpServer::IsFalseAlarmVerdict(feedback), false_alarm)
        << feedback;
  }

  Kestrune::CHE::CHEEngine engine;
  int engine_calls = 0;
  // The accessor counts its calls, so each case shows whether the request reached the engine at
  // all.
  harness.server().SetEngineAccessor([&]() -> Kestrune::CHE::CHEEngine& {
    ++engine_calls;
    return engine;
  });
  const std::string same_origin = "Sec-Fetch-Site: same-origin\r\n";
  const struct {
    const char* body;
    std::string headers;
    int status;
    const char* answer;
    int calls;
  } cases[] = {
      {"", same_origin, 400, "{\"error\":\"Missing anomalyId or feedback\"}", 0},
      {R"({"anomalyId":"CHE_1"})", same_origin, 400,
       "{\"error\":\"Missing anomalyId or feedback\"}", 0},
      {R"({"anomalyId":"","feedback":"incorrect"})", same_origin, 400,
       "{\"error\":\"Missing anomalyId or feedback\"}", 0},
      {R"({"anomalyId":"CHE_1","feedback":"incorrect"})", same_origin, 200,
       "{\"status\":\"accepted\"}", 1},
      {R"({"anomalyId":"CHE_1","feedback":"incorrect"})",
       "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n", 403, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const int before = engine_calls;
    const HttpAnswer answer =
        harness.Send("POST", "/api/che/anomaly-feedback", c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    // The 403 case has no expected body (nullptr), so only its status and the engine count are
    // checked.
    if (c.answer != nullptr) {
      EXPECT_EQ(answer.body, c.answer);
    }
    // Missing or empty fields and a cross-site sender are all stopped before the engine is asked.
    // Only the complete same-origin request calls it, once.
    EXPECT_EQ(engine_calls - before, c.calls);
  }
}

// The disk reset answers only a request that says it comes from this
// server's page or from the user: a cross-site <img> sends a GET with no
// Origin, and a browser without fetch metadata no Sec-Fetch-Site either.
TEST_F(DataRoutesTest, DiskResetAnswersOnlyARequestThatSaysWhereItComesFrom) {
  // The fake gets a set answer, so an accepted reset has a 200 to return and the call can be
  // counted.
  Attach();
  harness.bridge.SetAnswer("RefreshDisks", "{\"reset\":true}");
  const std::string port = std::to_string(harness.port());
  struct Case {
    const char* method;
    std::string headers;
    int status;
  };
  // A request must say it comes from this server's page (same-origin, or an Origin of this port)
  // or from the user (none). Saying nothing is refused for every method, and a foreign Origin
  // outweighs a same-origin claim.
  const Case cases[] = {
      {"GET", "", 403},
      {"POST", "", 403},
      {"HEAD", "", 403},
      {"GET", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"HEAD", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"GET", "Sec-Fetch-Site: same-site\r\n", 403},
      {"GET", "Origin: http://evil.example\r\nSec-Fetch-Site: same-origin\r\n", 403},
      {"GET", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"GET", "Sec-Fetch-Site: none\r\n", 200},  // typed into the address bar
      {"POST", "Origin: http://127.0.0.1:" + port + "\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.headers);
    const int before = harness.bridge.CallCount("RefreshDisks");
    EXPECT_EQ(harness.Send(c.method, "/api/refresh-disks", "", c.headers).status, c.status);
    // The call count proves a refused reset never reaches the bridge, and an accepted one reaches
    // it exactly once.
    EXPECT_EQ(harness.bridge.CallCount("RefreshDisks") - before, c.status == 200 ? 1 : 0);
  }
}

}  // namespace
}  // namespace kestrune::testing
