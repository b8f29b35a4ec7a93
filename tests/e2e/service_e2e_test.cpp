// The installed service end to end, as a newcomer runs it: install and
// start from a shell, the running service's files, listeners, routes and
// database, the three ways to stop it, restarts, and what a start-up
// without companion or UI, a busy port and an unusable database give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/trust/path_trust.h"
#include "Core/platform/net/network_interfaces.h"
#include "Core/platform/process/child_process.h"
#include "Core/platform/service/service_control_codes.h"
#include "hardware_service.grpc.pb.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
#include "tests/support/temp_dir.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FixturePath;
using kestrune::testing::ReadFile;
using kestrune::testing::WriteFile;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kRunning = kestrune::platform::kServiceRunning;
constexpr std::uint32_t kStopped = kestrune::platform::kServiceStopped;

const std::vector<std::string> kStopLines = {
    "StopServices requested; beginning shutdown sequence...",
    "Stopping gRPC server...",
    "gRPC server stopped",
    "Stopping HTTP server...",
    "HTTP server stopped",
    "Stopping CHE and saving neural models...",
    "CHE processed 0 anomalies, confidence: 0",
    "CHE stopped and models saved successfully.",
    "Database shutdown complete.",
    "StopServices completed.",
};

fs::path Bin() { return fs::canonical(kestrune::testing::BinaryDir() / "bin"); }

HttpAnswer Get(int port, const std::string& target,
               const std::map<std::string, std::string>& headers = {}) {
  return HttpRequest(port, "GET", target, "", headers).value_or(HttpAnswer{});
}

HttpAnswer Post(int port, const std::string& target, const std::string& body,
                const std::map<std::string, std::string>& headers = {}) {
  return HttpRequest(port, "POST", target, body, headers).value_or(HttpAnswer{});
}

// The status of `target` once it is no longer 503: the port opens before
// the bridge to the telemetry service is attached, and a browser retries
// the same way. Gives up after `limit`.
int StatusOnceServing(int port, const std::string& target,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = Get(port, target).status;
  while (status == 503 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = Get(port, target).status;
  }
  return status;
}

// Waits until the companion child of `service` runs and returns its pid.
pid_t WaitForCompanion(pid_t service) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto companions = ServiceRunner::CompanionsOf(service);
    if (!companions.empty()) return companions.front();
    std::this_thread::sleep_for(milliseconds(50));
  }
  return 0;
}

// The checks of an orderly stop: exit status 0 within 15 s, STOPPED, the
// companion gone, the shutdown lines in order, the service-control lines
// after "StopServices completed.", and nothing lost in the database.
void ExpectCleanStop(ServiceRunner& runner, pid_t pid, pid_t companion,
                     const std::string& stop_line, const char* company) {
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(15)), 0);
  EXPECT_EQ(runner.Query().status.current_state, kStopped);
  EXPECT_EQ(runner.Query().status.win32_exit_code, 0u);
  if (companion != 0) {
    EXPECT_TRUE(Gone(companion, seconds(2)));
    // It ended on "SHUTDOWN": a companion that has to be killed leaves its
    // socket behind.
    EXPECT_FALSE(fs::exists(runner.Product() / "pipes" / "KestruneLHMService"));
  }

  const std::string main_log = runner.ReadLog("service_main");
  std::string missing;
  EXPECT_TRUE(LinesInOrder(main_log, kStopLines, &missing)) << missing << "\n" << main_log;
  EXPECT_EQ(CountLines(main_log, "StopServices requested"), 1);

  const std::string engine_log = runner.ReadLog("service_engine");
  EXPECT_TRUE(LinesInOrder(engine_log, {stop_line, "Worker thread stopped", "Cleaning up resources",
                                        "Service stopped"},
                           &missing))
      << missing << "\n" << engine_log;
  const std::string completed = StampOf(main_log, "StopServices completed.");
  for (const char* line : {"Worker thread stopped", "Cleaning up resources", "Service stopped"}) {
    EXPECT_GE(StampOf(engine_log, line), completed) << line;
  }

  // Nothing lost: the identity sent just before the stop, a closed session
  // and a clean file.
  const fs::path db = runner.Product() / "database" / "kestrune.db";
  std::error_code ec;
  const auto wal = fs::file_size(db.string() + "-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << "WAL of " << wal << " bytes";
  EXPECT_EQ(QueryText(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(db, "SELECT company_name FROM machine_identity"), company);
  const auto session = QueryDatabase(
      db, "SELECT termination_type, is_active, duration_seconds, end_time - start_time "
          "FROM machine_sessions ORDER BY session_id DESC LIMIT 1");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0][0], "NORMAL");
  EXPECT_EQ(session[0][1], "0");
  EXPECT_EQ(session[0][2], session[0][3]);
}

// --- The newcomer's path ---

TEST(ServiceE2eTest, NewcomerInstallsRunsStopsAndRestarts) {
  ServiceRunnerOptions options;
  options.extra_config = "LOG_LEVEL_DATABASE=INFO\n";
  ServiceRunner runner(options);
  const auto started = std::chrono::steady_clock::now();
  const auto shell = runner.RunFromShell();
  EXPECT_EQ(shell.exit_code, 0) << shell.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(30));
  const std::string engine_log = runner.ReadLog("service_engine");
  EXPECT_THAT(engine_log, HasSubstr("[ERROR] [service_engine]"));
  EXPECT_THAT(engine_log, HasSubstr("StartServiceCtrlDispatcher failed: 1063"));
  EXPECT_THAT(engine_log, HasSubstr("[INFO] [service_engine]"));
  EXPECT_THAT(engine_log, HasSubstr("Service installed successfully"));
  // Start at boot: the unit runs the tool beside the service, with this
  // data root, unless the build folder is one others could write to.
  const fs::path tool = Bin() / "kestrune-sc";
  std::string untrusted;
  if (kestrune::platform::IsTrustedFile(tool, ::geteuid(), untrusted)) {
    const std::string unit = ReadFile(runner.UnitDir() / "KestruneService.service");
    EXPECT_THAT(unit, HasSubstr(tool.string()));
    EXPECT_THAT(unit, HasSubstr(" run KestruneService\n"));
    EXPECT_THAT(unit, HasSubstr("Environment=\"ProgramData=" + runner.DataRoot().string()));
    EXPECT_THAT(engine_log, HasSubstr("Start at boot set up: "));
  } else {
    EXPECT_THAT(engine_log, HasSubstr("Start at boot refused"));
  }

  const auto status = runner.Query();
  ASSERT_EQ(status.status.current_state, kRunning);
  const pid_t pid = static_cast<pid_t>(status.process_id);
  ASSERT_GT(pid, 0);
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "the service runs in a session of its own";
  const auto query = runner.Sc({"query", ServiceRunner::kServiceName});
  EXPECT_THAT(query.output, HasSubstr("STATE: 4 RUNNING"));
  EXPECT_THAT(query.output, HasSubstr("PID: " + std::to_string(pid)));

  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0) << runner.ReadLog("service_main");
  ASSERT_TRUE(runner.WaitForLog("service_main", "[CHE] Learning phase: Initial Learning", seconds(30)));
  const std::string ui = (Bin() / "ui").string();
  std::string missing;
  // The workers start after the running line; on a busy machine their
  // first lines can come after the engine's.
  const char* const workers[] = {"[SMART] Thread started, waiting for first collection...",
                                 "[DB_CLEANUP] Thread started, will clean old telemetry data every minute...",
                                 "[AGGREGATION] Data aggregation thread started...",
                                 "[SOFTWARE_MONITOR] Thread started"};
  for (const char* worker : workers) EXPECT_TRUE(runner.WaitForLog("service_main", worker, seconds(30))) << worker;
  const std::string main_log = runner.ReadLog("service_main");
  EXPECT_TRUE(LinesInOrder(main_log,
                           {"[HTTP] Serving UI from: " + ui,
                            "HTTP server listening on port " + std::to_string(port) +
                                ", UI path = " + ui,
                            "Service is running. Press Ctrl+C to stop.",
                            "[CHE] CHE Engine started successfully",
                            "[CHE] Learning phase: Initial Learning"},
                           &missing))
      << missing << "\n" << main_log;
  const auto lines = Lines(main_log);
  const int running_line = FindLine(lines, "Service is running. Press Ctrl+C to stop.");
  for (const char* worker : workers) EXPECT_GT(FindLine(lines, worker), running_line) << worker;

  // The files of a first start.
  const fs::path product = runner.Product();
  const auto config = Lines(ReadFile(product / "config" / "kestrune.conf"));
  const auto golden = Lines(ReadFile(FixturePath("config/kestrune.conf")));
  ASSERT_EQ(config.size(), golden.size());
  for (std::size_t i = 0; i < golden.size(); ++i) {
    const auto eq = golden[i].find('=');
    if (golden[i].empty() || golden[i][0] == '#' || eq == std::string::npos) {
      EXPECT_EQ(config[i], golden[i]);
    } else {
      EXPECT_EQ(config[i].substr(0, eq + 1), golden[i].substr(0, eq + 1));
    }
  }
  EXPECT_EQ(runner.ConfigValue("HTTP_PORT"), std::to_string(port));
  for (const char* path : {"database/kestrune.db", "log/archived", "log/service_main.log",
                           "log/service_engine.log", "log/database.log", "crash-dumps",
                           "ui/index.html", "ui/assets/index.js", "ui/assets/index.css"}) {
    EXPECT_TRUE(fs::exists(product / path)) << path;
  }
  EXPECT_EQ(fs::status(product / "scm").permissions() & fs::perms::all, fs::perms::owner_all);

  // The database of a first start.
  const fs::path db = product / "database" / "kestrune.db";
  // The session row is written at start-up; the write queue begins after
  // its start delay.
  ASSERT_TRUE(runner.WaitForLog("database", "[ACTIVE_TIME] New session started with ID: 1", seconds(10)));
  ASSERT_TRUE(runner.WaitForLog("database", "[DB_QUEUE] Startup delay complete, beginning normal operation",
                                seconds(10)));
  EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT "
                          "LIKE 'sqlite_%'"),
            "40");
  EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM machine_identity"), "1");
  EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM machine_sessions WHERE is_active=1"), "1");
  // The write queue ends its start-up delay on its own time: wait for it.
  EXPECT_TRUE(runner.WaitForLog(
      "database", "[DB_QUEUE] Startup delay complete, beginning normal operation", seconds(10)));
  const std::string database_log = runner.ReadLog("database");
  for (const char* line : {"[DB_QUEUE] Startup delay complete, beginning normal operation",
                           "[CHE] Created 15 indexes for CHE tables",
                           "Machine identity created successfully!"}) {
    EXPECT_THAT(database_log, HasSubstr(line));
  }
  const std::string machine_id = QueryText(db, "SELECT machine_id FROM machine_identity");

  // Only the two loopback listeners.
  EXPECT_EQ(ListeningSockets(pid),
            (std::set<std::string>{"127.0.0.1:" + std::to_string(port), "127.0.0.1:50051"}));
  {
    auto channel = grpc::CreateCustomChannel("127.0.0.1:50051", grpc::InsecureChannelCredentials(),
                                             [] {
                                               grpc::ChannelArguments args;
                                               args.SetInt("grpc.enable_http_proxy", 0);
                                               return args;
                                             }());
    auto stub = kestrune::HardwareMonitorService::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + seconds(10));
    kestrune::HealthCheckResponse health;
    ASSERT_TRUE(stub->HealthCheck(&context, kestrune::HealthCheckRequest(), &health).ok());
    EXPECT_EQ(health.status(), kestrune::HealthCheckResponse::SERVING);
    EXPECT_EQ(health.version(), "1.0.0");
  }

  // Before the first run: the setup page and the gate.
  const pid_t companion = WaitForCompanion(pid);
  EXPECT_GT(companion, 0);
  EXPECT_EQ(Get(port, "/health").body, "ok");
  EXPECT_THAT(Get(port, "/").body, HasSubstr("Kestrune - Setup"));
  // The sensors row lies above the gate; the stream below it.
  const auto gated = Get(port, "/api/stream");
  EXPECT_EQ(gated.status, 403);
  EXPECT_EQ(gated.body, R"({"error":"first_run_required","redirect":"/first-run"})");
  EXPECT_EQ(StatusOnceServing(port, "/api/sensors"), 200);
  EXPECT_EQ(Get(port, "/api/config").status, 200);

  // Bad input changes nothing and stops nothing.
  const std::string config_before = ReadFile(product / "config" / "kestrune.conf");
  EXPECT_EQ(Post(port, "/api/config", R"({"DEV_SANDBOX":"true"})",
                 {{"Content-Type", "application/json"}}).status,
            400);
  EXPECT_EQ(Post(port, "/api/config", "{\"LANGUAGE\":\"en\r\nLOG_LEVEL=TRACE\"}",
                 {{"Content-Type", "application/json"}}).status,
            400);
  EXPECT_EQ(ReadFile(product / "config" / "kestrune.conf"), config_before);
  EXPECT_EQ(Get(port, "/health", {{"Host", "evil.example:" + std::to_string(port)}}).status, 403);

  // The first run opens the gate.
  const auto first_run = FirstRun(port);
  EXPECT_EQ(first_run.status, 200) << first_run.body;
  const std::string index = Get(port, "/").body;
  EXPECT_THAT(index, HasSubstr("/assets/index-standin.js"));
  EXPECT_EQ(Get(port, "/assets/index-standin.js").status, 200);
  EXPECT_EQ(Get(port, "/assets/index-standin.css").status, 200);

  // Stop requests that must not stop the service.
  EXPECT_EQ(Get(port, "/api/service/stop").status, 405);
  EXPECT_EQ(Post(port, "/api/service/stop", "", {{"Origin", "http://evil.example"}}).status, 403);

  // Live data within seconds. Three events take about 7.5 s on the
  // dashboard's cycle; the bound leaves room for a busy machine, and the
  // read ends at the third event.
  const std::string stream = ReadStream(
      port, [](const std::string& r) { return CountLines(r, "data: {\"sensors\":") >= 3; },
      seconds(20));
  EXPECT_THAT(stream, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(stream, HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(stream, HasSubstr("retry: 3000\n\ndata: {\"type\":\"connected\"}\n\n"));
  EXPECT_GE(CountLines(stream, "data: {\"sensors\":"), 3) << stream.substr(0, 2000);
  EXPECT_TRUE(runner.WaitForLog("http_server", "HTTP <- IN [SSE Stream] from 127.0.0.1", seconds(5)));

  // The data routes, through the bridge to the real telemetry service.
  const auto sensors = Get(port, "/api/sensors");
  EXPECT_EQ(sensors.status, 200);
  EXPECT_THAT(sensors.body, Not(HasSubstr("\n")));
  const auto sensors_json = ParseJson(sensors.body);
  ASSERT_TRUE(sensors_json) << sensors.body;
  EXPECT_TRUE((*sensors_json)["ram"]["totalMb"].isString()) << sensors.body.substr(0, 500);
  const auto cpu = ParseJson(Get(port, "/api/processes/cpu?limit=5").body);
  ASSERT_TRUE(cpu);
  EXPECT_LE((*cpu)["processes"].size(), 5u);
  EXPECT_TRUE((*cpu)["timestampMs"].isString());
  EXPECT_THAT(Get(port, "/api/system-status").body,
              ::testing::MatchesRegex(R"(\{"adminRights":(true|false),"lhmAvailable":true,)"
                                      R"("smartmonAvailable":(true|false),"cdiAvailable":false,)"
                                      R"("adv":false,"r0":false,"dcm":false\})"));
  {
    // The machine's adapters; the connected ones carry the latency the
    // closed outbound gate leaves: 35 ms "Default". The slot fills with the
    // collector's first cycle.
    std::optional<Json::Value> network;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
      network = ParseJson(Get(port, "/api/network").body);
      if (network && (*network)["networkAdapters"].size() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(network);
    std::vector<std::string> expected;
    for (const auto& entry : kestrune::platform::NetworkInterfaceReader().List().value_or(
             std::vector<kestrune::platform::NetworkInterface>{})) {
      if (entry.row.type != kestrune::platform::kIfTypeLoopback && entry.row.type != kestrune::platform::kIfTypeTunnel) {
        expected.push_back(entry.name);
      }
    }
    std::vector<std::string> names;
    for (const auto& adapter : (*network)["networkAdapters"]) {
      names.push_back(adapter["adapterName"].asString());
      if (adapter["isConnected"].asBool()) {
        EXPECT_EQ(adapter["latencyMs"].asDouble(), 35.0) << adapter.toStyledString();
        EXPECT_EQ(adapter["latencyHost"].asString(), "Default");
      }
    }
    EXPECT_EQ(names, expected);
  }
  EXPECT_THAT(Post(port, "/api/set-view", R"({"view":"cpu"})").body,
              ::testing::StartsWith(R"({"success":true,"message":"View set to cpu","processes":{)"));
  for (const char* view : {"disk", "CPU"}) {
    EXPECT_THAT(Post(port, "/api/set-view", std::string(R"({"view":")") + view + "\"}").body,
                ::testing::EndsWith(R"("processes":null})"));
  }
  EXPECT_TRUE(ParseJson(Post(port, "/api/set-view", R"({"view":"a\"b"})").body));
  EXPECT_EQ(Get(port, "/api/refresh-disks", {{"Sec-Fetch-Site", "same-origin"}}).body,
            R"({"status":"success", "message":"Disk data refreshed with baseline reset"})");
  // The engine counts the batches since start, so the confidence may have
  // left 0 already.
  EXPECT_THAT(Get(port, "/api/health-predictions").body,
              ::testing::MatchesRegex(R"(\{"initializationStatus":\{.*\},"learningStage":\{.*\},)"
                                      R"("confidencePercentage":[0-9.]+,"systemHealth":"Good",)"
                                      R"("predictions":\[\],"componentNames":\{.*\}\})"));
  for (const char* route : {"/api/processes", "/api/telemetry", "/api/network", "/api/inventory",
                            "/api/alerts", "/api/config", "/api/system-status",
                            "/api/health-predictions"}) {
    const auto answer = Get(port, route);
    EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
    EXPECT_TRUE(ParseJson(answer.body)) << route << ": " << answer.body.substr(0, 300);
  }

  // The companion stays coupled: 30 s after the start the watchdog has not
  // stopped anything.
  std::this_thread::sleep_until(started + seconds(31));
  EXPECT_EQ(runner.Query().status.current_state, kRunning);
  EXPECT_THAT(runner.ReadLog("service_main"), Not(HasSubstr("[LHM] Not available")));

  // Stop with kestrune-sc while several clients keep asking for data: no
  // call may use the telemetry service after it is gone.
  std::atomic<bool> hammering{true};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      const char* routes[] = {"/api/sensors", "/api/processes/cpu?limit=5",
                              "/api/health-predictions"};
      while (hammering) HttpRequest(port, "GET", routes[i % 3], "", {}, seconds(5));
    });
  }
  std::this_thread::sleep_for(milliseconds(500));
  const auto run_started = QueryText(db, "SELECT start_time FROM machine_sessions WHERE is_active=1");
  const auto stop = runner.Sc({"stop", ServiceRunner::kServiceName});
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  hammering = false;
  for (auto& client : clients) client.join();
  ExpectCleanStop(runner, pid, companion, "SERVICE_CONTROL_STOP received", "Blue Harbor");
  EXPECT_NEAR(std::stod(QueryText(db, "SELECT duration_seconds FROM machine_sessions ORDER BY "
                                      "session_id DESC LIMIT 1")),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 15)
      << "started " << run_started;

  // A second start: the service exists already; what was stored is there.
  const auto again = runner.RunFromShell();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_THAT(runner.ReadLog("service_engine"), HasSubstr("[WARN] [service_engine]"));
  EXPECT_EQ(CountLines(runner.ReadLog("service_engine"), "Service already exists"), 1);
  ASSERT_EQ(runner.Query().status.current_state, kRunning);
  const pid_t second = runner.ServicePid();
  EXPECT_NE(second, pid);
  const int port2 = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port2, 0);
  EXPECT_EQ(StatusOnceServing(port2, "/api/sensors"), 200) << "the gate stays open";
  EXPECT_EQ(QueryText(db, "SELECT machine_id FROM machine_identity"), machine_id);

  // A third start while it runs changes nothing.
  const int entries = CountLines(runner.ReadLog("service_engine"), "ServiceMain started");
  const auto third = runner.RunFromShell();
  EXPECT_EQ(third.exit_code, 0);
  EXPECT_EQ(runner.ServicePid(), second);
  EXPECT_EQ(CountLines(runner.ReadLog("service_engine"), "ServiceMain started"), entries);

  // Killed outright, the service takes its companion along, and the next
  // start records the killed run as a crash (once its session row exists).
  ASSERT_TRUE(runner.WaitForLog("database", "[ACTIVE_TIME] New session started with ID: 2", seconds(15)));
  const pid_t companion2 = WaitForCompanion(second);
  ::kill(second, SIGKILL);
  EXPECT_EQ(ServiceRunner::WaitForExit(second, seconds(5)), 128 + SIGKILL);
  EXPECT_TRUE(Gone(companion2, seconds(1)));
  EXPECT_EQ(runner.Query().status.win32_exit_code, 1067u);
  ASSERT_EQ(runner.RunFromShell().exit_code, 0);
  ASSERT_TRUE(runner.WaitForLog("database", "[ACTIVE_TIME] New session started with ID: 3", seconds(15)))
      << runner.ReadLog("database") << runner.ReadLog("service_engine");
  EXPECT_EQ(QueryText(db, "SELECT termination_type FROM machine_sessions WHERE session_id=2"),
            "CRASH");
  runner.Sc({"stop", ServiceRunner::kServiceName});
}

// --- A crash of the running service ---

TEST(ServiceE2eTest, SegmentationFaultLeavesDumpAndRecord) {
  ServiceRunnerOptions options;
  options.expect_crash_files = true;
  ServiceRunner runner(options);
  ASSERT_EQ(runner.RunFromShell().exit_code, 0);
  ASSERT_GT(runner.WaitForHttp(seconds(30)), 0);
  const pid_t pid = runner.ServicePid();
  ::kill(pid, SIGSEGV);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(15)), 128 + SIGSEGV);
  const auto status = runner.Query();
  EXPECT_EQ(status.status.current_state, kStopped);
  EXPECT_EQ(status.status.win32_exit_code, 1067u);

  bool dump = false;
  for (const auto& entry : fs::directory_iterator(runner.Product() / "crash-dumps")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("kestrune_crash_", 0) == 0 && entry.path().extension() == ".dmp") {
      dump = ReadFile(entry.path()).rfind("KESTRUNE-LINUX-DUMP 1", 0) == 0;
    }
  }
  EXPECT_TRUE(dump);
  // The crash record goes where the logs go. A handler that could not ask
  // the logger in time writes it beside the dump instead: shown on failure.
  const std::string record = ReadFile(runner.Product() / "log" / "kestrune_crash.log");
  EXPECT_THAT(record, HasSubstr("FATAL CRASH DETECTED!"))
      << "record beside the dump: " << ReadFile(runner.Product() / "crash-dumps" / "kestrune_crash.log");
  EXPECT_THAT(record, HasSubstr("Exception code: 0xc0000005 (ACCESS VIOLATION - Memory access error)"));
  EXPECT_THAT(record, HasSubstr("=== STACK TRACE ==="));
  EXPECT_THAT(ReadFile(runner.DataRoot() / "events.log"), HasSubstr("Kestrune\terror\t"));
}

TEST(ServiceE2eTest, AbortUnderForegroundRunExitsWithThree) {
  ServiceRunnerOptions options;
  options.expect_crash_files = true;
  ServiceRunner runner(options);
  const pid_t pid = runner.StartForeground();
  ASSERT_GT(runner.WaitForHttp(seconds(30)), 0);
  ::kill(pid, SIGABRT);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(15)), 3);
  bool abort_dump = false;
  for (const auto& entry : fs::directory_iterator(runner.Product() / "crash-dumps")) {
    abort_dump |= entry.path().filename().string().find("_abort.dmp") != std::string::npos;
  }
  EXPECT_TRUE(abort_dump);
}

// --- Clean stop, three ways ---

enum class StopWay { kServiceControl, kSigterm, kRoute };

class CleanStopTest : public ::testing::TestWithParam<StopWay> {};

TEST_P(CleanStopTest, StopsInOrderAndLosesNothing) {
  ServiceRunner runner;
  ASSERT_EQ(runner.RunFromShell().exit_code, 0);
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);
  const pid_t pid = runner.ServicePid();
  const pid_t companion = WaitForCompanion(pid);
  // The identity row exists (the setup page shows) before the form is sent.
  // The form posted as soon as the port opens on a fresh data root: the
  // identity row is there before the server listens.
  ASSERT_EQ(FirstRun(port).status, 200);

  std::string stop_line = "SERVICE_CONTROL_STOP received";
  switch (GetParam()) {
    case StopWay::kServiceControl:
      EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
      break;
    case StopWay::kSigterm:
      ::kill(pid, SIGTERM);
      break;
    case StopWay::kRoute: {
      const auto answer = Post(port, "/api/service/stop", "");
      EXPECT_EQ(answer.status, 202);
      EXPECT_EQ(answer.body, R"({"ok":true})");
      stop_line = "Internal stop request received";
      break;
    }
  }
  ExpectCleanStop(runner, pid, companion, stop_line, "Blue Harbor");
}

INSTANTIATE_TEST_SUITE_P(Ways, CleanStopTest,
                         ::testing::Values(StopWay::kServiceControl, StopWay::kSigterm,
                                           StopWay::kRoute),
                         [](const auto& info) {
                           switch (info.param) {
                             case StopWay::kServiceControl:
                               return std::string("ServiceControl");
                             case StopWay::kSigterm:
                               return std::string("Sigterm");
                             case StopWay::kRoute:
                               return std::string("Route");
                           }
                           return std::string();
                         });

// --- Service control edge cases ---

TEST(ServiceE2eTest, TwoSigtermsRightAfterStartGiveOneCleanStop) {
  ServiceRunner runner;
  ASSERT_EQ(runner.RunFromShell().exit_code, 0);
  const pid_t pid = runner.ServicePid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(20)), 0);
  EXPECT_EQ(runner.Query().status.current_state, kStopped);
  const std::string main_log = runner.ReadLog("service_main");
  EXPECT_EQ(CountLines(main_log, "StopServices requested"), 1) << main_log;
  EXPECT_EQ(CountLines(main_log, "StopServices completed."), 1);
  for (const auto& socket : ListeningSockets()) {
    EXPECT_THAT(socket, Not(::testing::EndsWith(":50051")));
    EXPECT_THAT(socket, Not(::testing::EndsWith(":8123")));
  }
  EXPECT_THAT(runner.Sc({"query", "NoSuchService"}).output, HasSubstr("error 1060"));
  EXPECT_THAT(runner.Sc({"stop", ServiceRunner::kServiceName}).output, HasSubstr("error 1062"));
}

// --- The default configuration ---

TEST(ServiceE2eTest, DefaultConfigurationGivesTheSameFilesAndRoutesQuietly) {
  ServiceRunnerOptions options;
  options.seed_info = false;
  ServiceRunner runner(options);
  ASSERT_EQ(runner.RunFromShell().exit_code, 0);
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_EQ(port, 8123);
  const pid_t pid = runner.ServicePid();
  EXPECT_EQ(ReadFile(runner.Product() / "config" / "kestrune.conf"),
            ReadFile(FixturePath("config/kestrune.conf")));
  for (const char* path : {"database/kestrune.db", "log/archived", "crash-dumps", "scm",
                           "ui/index.html", "ui/assets/index.js", "ui/assets/index.css"}) {
    EXPECT_TRUE(fs::exists(runner.Product() / path)) << path;
  }
  // The form posted as soon as the port opens on a fresh data root: the
  // identity row is there before the server listens.
  ASSERT_EQ(FirstRun(port).status, 200);
  EXPECT_EQ(StatusOnceServing(port, "/api/sensors"), 200);
  EXPECT_LE(ParseJson(Get(port, "/api/processes/cpu?limit=5").body).value_or(Json::Value())
                ["processes"].size(),
            5u);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(20)), 0);
  const std::string main_log = runner.ReadLog("service_main");
  for (const char* line : {"Service is running. Press Ctrl+C to stop.", "StopServices completed.",
                           "[CHE] CHE Engine started successfully"}) {
    EXPECT_THAT(main_log, Not(HasSubstr(line)));
  }
}

// --- Start-up without companion and UI, on a busy port, without database ---

// The process rows of the running service: the samplers it starts, the GPU
// route on a machine without a GPU, and the trust verdicts of a suspect
// copy of a system program beside the program itself.
TEST(ServiceE2eTest, ProcessRowsCarryGpuNetworkAndTrustFigures) {
  ServiceRunnerOptions options;
  options.extra_config =
      "LOG_LEVEL_SENSORS=INFO\nPROCESS_POLL_MS=250\nMALWARE_HASH_DNS_DOMAIN=bad_name..invalid\n";
  ServiceRunner runner(options);
  ASSERT_EQ(runner.RunFromShell().exit_code, 0);
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);

  // /var/tmp matches the temporary-folder rule wherever TMPDIR points.
  char folder_template[] = "/var/tmp/kestrune-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;
  fs::copy_file("/usr/bin/sleep", folder / "k");
  const auto start = [](const fs::path& program) {
    kestrune::platform::ChildProcess child;
    EXPECT_EQ(kestrune::platform::ChildProcess::Spawn(
                  {program, {program.string(), "60"}, {}, fs::temp_directory_path()}, child),
              0);
    return child;
  };
  auto suspect = start(folder / "k");
  auto original = start("/usr/bin/sleep");

  std::vector<std::string> suspect_states;
  std::string original_state;
  std::set<std::string> states;
  const auto deadline = std::chrono::steady_clock::now() + seconds(40);
  while (std::chrono::steady_clock::now() < deadline &&
         (suspect_states.empty() || suspect_states.back() != "SUSPICIOUS")) {
    const auto rows = ParseJson(Get(port, "/api/processes/cpu?limit=100000").body);
    if (rows) {
      for (const auto& row : (*rows)["processes"]) {
        const std::string state = row["state"].asString();
        states.insert(state);
        // The interrupts row has pid 4294967295: read it as unsigned.
        const auto pid = static_cast<pid_t>(row["pid"].asLargestUInt());
        if (pid == suspect.pid() &&
            (suspect_states.empty() || suspect_states.back() != state)) {
          suspect_states.push_back(state);
        }
        if (pid == original.pid()) original_state = state;
      }
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(suspect_states, (std::vector<std::string>{"CHECKING", "SUSPICIOUS"}));
  EXPECT_EQ(original_state, "SAFE");
  for (const auto& state : states) {
    EXPECT_TRUE(state == "SAFE" || state == "CHECKING" || state == "SUSPICIOUS") << state;
  }

  const auto gpu = Get(port, "/api/processes/gpu");
  EXPECT_EQ(gpu.status, 200);
  const auto gpu_rows = ParseJson(gpu.body);
  ASSERT_TRUE(gpu_rows) << gpu.body;
  if (!fs::exists("/sys/class/drm")) {
    EXPECT_EQ((*gpu_rows)["processes"].size(), 0u) << gpu.body;
  }

  const std::string sensors = runner.ReadLog("sensors");
  EXPECT_EQ(CountLines(sensors, "[ProcessMonitor] Network Process monitor initialized successfully"),
            1);
  if (!fs::exists("/sys/class/drm")) {
    EXPECT_EQ(CountLines(sensors, "[ProcessMonitor] D3DKMT GPU monitor failed to initialize - GPU "
                                  "data will be unavailable"),
              1);
  }
  EXPECT_EQ(CountLines(sensors, "[SECURITY API] MALWARE_HASH_DNS_DOMAIN is not a valid host name; "
                                "hash lookups are off"),
            1);
  EXPECT_EQ(CountLines(sensors,
                       "[SECURITY API] No version information found for: " + (folder / "k").string()),
            1);

  suspect.Kill();
  original.Kill();
  suspect.WaitForExit(seconds(5));
  original.WaitForExit(seconds(5));
  fs::remove_all(folder);
  const pid_t pid = runner.ServicePid();
  runner.Sc({"stop", ServiceRunner::kServiceName});
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(15)), 0);
}

TEST(ServiceE2eTest, StartupWithoutCompanionUiPortOrDatabase) {
  kestrune::testing::TempDir install{"kestrune-bin"};
  const fs::path bin = install.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(Bin() / "KestruneService", bin / "KestruneService");
  ServiceRunnerOptions options;
  options.extra_config = "LOG_LEVEL_SENSORS=INFO\n";
  options.bin_dir = bin;
  ServiceRunner runner(options);
  // An unusable database path, and a symlink loop where the UI copy goes.
  WriteFile(runner.Product() / "database", "not a folder");
  fs::create_directories(runner.Product() / "ui");
  fs::create_symlink("index.html", runner.Product() / "ui" / "index.html");
  // 8123 is taken.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8123);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(runner.RunFromShell().exit_code, 0);
  const pid_t pid = runner.ServicePid();
  const int port = runner.WaitForHttp(seconds(30));
  EXPECT_EQ(port, 8124);
  EXPECT_EQ(runner.ConfigValue("HTTP_PORT"), "8124");
  const auto sensors = Get(port, "/api/sensors");
  EXPECT_EQ(sensors.status, 503);
  EXPECT_EQ(sensors.body, R"({"error":"Service not available"})");

  // The watchdog stops the service once the grace period is over.
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(40)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, seconds(25));
  EXPECT_EQ(runner.Query().status.current_state, kStopped);
  ::close(holder);

  const std::string main_log = runner.ReadLog("service_main");
  // The grace period, on the service's own log: the watchdog starts after
  // the database is set up, and just after the thread that starts the gRPC
  // server. How long the rest of the start-up and the stop take is the
  // machine's, not the watchdog's.
  const auto database_done = StampSeconds(StampOf(main_log, "Running in memory-only mode."));
  const auto grpc_starting =
      StampSeconds(StampOf(main_log, "Starting gRPC server on localhost:50051..."));
  const auto gave_up =
      StampSeconds(StampOf(main_log, "[LHM] Not available after startup grace period"));
  ASSERT_TRUE(database_done && grpc_starting && gave_up) << main_log;
  EXPECT_GE(*gave_up - *database_done, 25.0) << main_log;
  EXPECT_LE(*gave_up - *grpc_starting, 27.0) << main_log;
  const std::string exe = bin.string();
  std::string missing;
  const std::vector<std::string> no_ui = {
      "Warning: Could not find UI dist folder. UI will not be available.",
      "Searched in:",
      "  " + exe + "/../../../Frontend/react-ui/dist",
      "  " + exe + "/dist",
      "  " + exe + "/../ui",
      "  " + exe + "/output/ui",
      "  " + exe + "/ui",
      "  " + (runner.Product() / "ui").string()};
  EXPECT_TRUE(LinesInOrder(main_log, no_ui, &missing)) << missing << "\n" << main_log;
  const auto lines = Lines(main_log);
  for (int at = 0; const auto& text : no_ui) {
    at = FindLine(lines, text, at);
    ASSERT_GE(at, 0) << text;
    EXPECT_THAT(lines[at], HasSubstr("[ERROR] [service_main]"));
    EXPECT_THAT(lines[at], ::testing::EndsWith("] " + text));
    ++at;
  }
  EXPECT_TRUE(LinesInOrder(main_log,
                           {"[LHM] Not available after startup grace period; stopping to enforce "
                            "coupling.",
                            "Database shutdown complete.", "StopServices completed."},
                           &missing))
      << missing << "\n" << main_log;
  EXPECT_EQ(CountLines(main_log, "Running in memory-only mode."), 1);
  EXPECT_THAT(runner.ReadLog("sensors"), HasSubstr("LHM service executable not found"));
}

}  // namespace
}  // namespace kestrune::e2e
