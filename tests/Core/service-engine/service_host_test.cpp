// The start-up and shutdown sequences in process, over the test's own data
// root: a telemetry service without its service object, the real HTTP
// server on an ephemeral port, the real database, and a manual clock for
// the host's own loops. Steps are made to fail through the host's options.
//
// The host uses the process-wide configuration, database and logger, so
// every test needs a process of its own, as CTest runs them.
#include "Core/service-engine/service_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/http-server/grpc_bridge_impl.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/host_thread.h"
#include "tests/Core/service-engine/host_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::service {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FakeClock;
using kestrune::testing::ReadFile;
using kestrune::testing::ServiceMainLog;
using kestrune::testing::SourceDir;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kNotAvailable = R"({"error":"gRPC server not available"})";

// True when `needles` appear in `texts` in this order (others may lie
// between them).
bool InOrder(const std::vector<std::string>& texts, const std::vector<std::string>& needles) {
  auto at = texts.begin();
  for (const auto& needle : needles) {
    at = std::find(at, texts.end(), needle);
    if (at == texts.end()) return false;
    ++at;
  }
  return true;
}

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests in this suite use this data root's config, ui and database folders.
    product_ = *kestrune::platform::ProductFolder();
    // INFO and DEBUG lines are part of what is checked.
    WriteFile(product_ / "config" / "kestrune.conf", "LOG_LEVEL=TRACE\n");
    // A bin folder with the stand-in UI beside the "executable".
    fs::copy(SourceDir() / "tools" / "web-ui", bin_ / "ui", fs::copy_options::recursive);
    // Lets the host's own loops reach the heartbeat and the watchdog's grace period without the
    // test stepping the clock.
    clock_.SetAutoAdvance(true);

    options_ = ServiceHost::DefaultOptions();
    options_.services.clock = &clock_;
    options_.services.flags = &flags_;
    // Port 0 asks the system for an ephemeral port.
    options_.grpc_address = "127.0.0.1:0";
    options_.create_grpc_server = [] {
      return std::shared_ptr<GrpcServer>(GrpcServer::CreateWithoutServiceForTest());
    };
    // Records the port the host asks for but always binds port 0, so the host believes its first
    // try, 8123, worked while the real port cannot clash with others.
    options_.start_http_server = [this](HttpServer& http, int port, const std::string& root) {
      attempts_.push_back(port);
      return http.Start(0, root);
    };
    options_.executable_path = [this] { return bin_ / "KestruneService"; };
    // Only counts stop requests, so the host keeps running after the watchdog asks to stop.
    options_.request_stop = [this] { ++stop_requests_; };
  }

  // The stop flag must be set before the join, because StartServices returns only once the flag is
  // set; StopServices then runs after the main loop has ended. A second StopServices call after a
  // test's own is skipped by the host.
  void TearDown() override {
    flags_.stop = true;
    if (runner_.joinable()) runner_.join();
    if (host_) host_->StopServices();
  }

  // StartServices blocks in its main loop, so it runs on runner_. An exception is kept in
  // start_error_, and returned_ is set either way, so WaitForLine can give up early.
  void Start() {
    host_ = std::make_unique<ServiceHost>(options_);
    runner_ = std::thread([this] {
      try {
        host_->StartServices();
      } catch (const std::exception& error) {
        start_error_ = error.what();
      }
      returned_ = true;
    });
  }

  // Waits in real time for a log line containing `part`.
  bool WaitForLine(const std::string& part, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log_.Count(part) == 0) {
      // The line is looked for once more after the runner has returned, since it may have been
      // logged just before start-up ended.
      if (returned_ && log_.Count(part) == 0) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // As the STOP control does: the main loop ends and joins the workers.
  void StopMainLoop() {
    flags_.stop = true;
    runner_.join();
  }

  std::vector<std::string> Info() const { return log_.Texts(LogLevel::INFO); }
  std::vector<std::string> Errors() const { return log_.Texts(LogLevel::ERROR); }

  fs::path product_;
  TempDir bin_{"kestrune-bin"};
  FakeClock clock_;
  ServiceFlags flags_;
  ServiceHost::Options options_;
  std::vector<int> attempts_;
  std::atomic<int> stop_requests_{0};
  // Declared before host_, so it is destroyed after the host.
  ServiceMainLog log_;
  std::unique_ptr<ServiceHost> host_;
  std::thread runner_;
  // Atomic because the runner thread writes it while the test thread reads it.
  std::atomic<bool> returned_{false};
  std::string start_error_;
};

TEST_F(ServiceHostTest, StartsInOrderRunsAndStopsInReverse) {
  // Every wall time is shifted then, and the start says so.
  options_.wall_clock_offset_file = bin_ / "offset";
  Start();
  ASSERT_TRUE(WaitForLine("[CHE] Learning phase: Initial Learning")) << start_error_;
  const std::string ui = bin_.path().string() + "/ui";
  // INFO lines between these are allowed; only their order is checked.
  EXPECT_TRUE(InOrder(Info(), {"Initializing SQLite database...", "Database initialized successfully.",
                               "Database tables created successfully.",
                               "Started machine session tracking",
                               "[HTTP] Serving UI from: " + ui,
                               "HTTP server listening on port 8123, UI path = " + ui,
                               "Service is running. Press Ctrl+C to stop.",
                               "[CHE] Initializing Vararidu Revu Dededu...",
                               "[CHE] CHE Engine started successfully",
                               "[CHE] Learning phase: Initial Learning"}));
  for (const char* worker : {"[SMART] Thread started, waiting for first collection...",
                             "[DB_CLEANUP] Thread started, will clean old telemetry data every minute...",
                             "[AGGREGATION] Data aggregation thread started...",
                             "[SOFTWARE_MONITOR] Thread started"}) {
    // Each worker logs its first line on its own thread.
    EXPECT_TRUE(WaitForLine(worker)) << worker;
  }
  // The port that worked is written back into the configuration file.
  EXPECT_THAT(ReadFile(product_ / "config" / "kestrune.conf"), HasSubstr("HTTP_PORT=8123"));
  // Only one attempt: the first requested port is reported as bound.
  EXPECT_THAT(attempts_, ElementsAre(8123));

  // The bridge reaches the telemetry service (which has no service object).
  ASSERT_NE(host_->bridge(), nullptr);
  EXPECT_EQ(host_->bridge()->GetCpuProcesses(5), R"({"processes":[],"timestampMs":"0"})");
  EXPECT_THAT(host_->bridge()->GetSystemStatus(), HasSubstr(R"("lhmAvailable":false)"));

  // Fake time runs on: heartbeats, and the watchdog gives up on the
  // companion after 25 s.
  EXPECT_TRUE(WaitForLine("[SESSION] Heartbeat updated for session "));
  EXPECT_TRUE(WaitForLine("[LHM] Not available after startup grace period"));
  // The watchdog asked for a stop once; request_stop only counts, so the host goes on running.
  EXPECT_EQ(stop_requests_.load(), 1);

  // Called while the runner is still inside StartServices, so this call returns at once with a
  // warning.
  host_->StartServices();
  // The WARN lines are exactly these two, in this order.
  EXPECT_THAT(log_.Texts(LogLevel::WARN),
              ElementsAre("Wall clock offset file in use: " + (bin_ / "offset").string(),
                          "StartServices already running; ignoring duplicate call"));

  StopMainLoop();
  host_->StopServices();
  EXPECT_TRUE(InOrder(Info(), {"StopServices requested; beginning shutdown sequence...",
                               "Stopping gRPC server...", "gRPC server stopped",
                               "Stopping HTTP server...", "HTTP server stopped",
                               "Stopping CHE and saving neural models...",
                               "CHE processed 0 anomalies, confidence: 0",
                               "CHE stopped and models saved successfully.",
                               "Database shutdown complete.", "StopServices completed."}));
  // StopServices drops the host's gRPC server, while the bridge object stays available.
  EXPECT_EQ(host_->grpc_server(), nullptr);
  // Calls after the stop find no server; the bridge itself lives on.
  EXPECT_EQ(host_->bridge()->GetSensors(), kNotAvailable);

  // A second StopServices logs at DEBUG and repeats none of the shutdown steps.
  host_->StopServices();
  EXPECT_EQ(log_.Count("StopServices requested"), 1);
  EXPECT_THAT(log_.Texts(LogLevel::DEBUG),
              Contains("StopServices already executed; skipping duplicate call"));
  // The watchdog's line is the only ERROR of the whole run.
  EXPECT_THAT(Errors(), ElementsAre("[LHM] Not available after startup grace period; stopping to "
                                    "enforce coupling."));
}

TEST_F(ServiceHostTest, WithoutTelemetryServiceTheBridgeAnswersTheFallbacks) {
  // A throwing factory leaves the host without a gRPC server; start-up still goes on to the HTTP
  // server and CHE.
  options_.create_grpc_server = []() -> std::shared_ptr<GrpcServer> {
    throw std::runtime_error("no hardware monitor");
  };
  Start();
  ASSERT_TRUE(WaitForLine("[CHE] Learning phase:")) << start_error_;
  EXPECT_TRUE(InOrder(Errors(), {"Failed to create gRPC server",
                                 "WARNING: gRPC server is not available - HTTP endpoints will "
                                 "return error responses",
                                 "The web interface will show a reconnection page instead of live "
                                 "data."}));
  ASSERT_NE(host_->bridge(), nullptr);
  EXPECT_THAT(host_->bridge()->GetSensors(), HasSubstr(R"("error": "gRPC server unavailable")"));
  EXPECT_EQ(host_->bridge()->RefreshDisks(), R"({"status":"Disk refresh not available"})");
  // Without a telemetry service the watchdog stops the service.
  EXPECT_TRUE(WaitForLine("[LHM] Not available after startup grace period"));
  EXPECT_EQ(stop_requests_.load(), 1);

  StopMainLoop();
  host_->StopServices();
  // With no gRPC server there is nothing to stop, so that step is not logged.
  EXPECT_EQ(log_.Count("Stopping gRPC server..."), 0);
  EXPECT_TRUE(InOrder(Info(), {"Stopping HTTP server...", "HTTP server stopped",
                               "Database shutdown complete.", "StopServices completed."}));
}

TEST_F(ServiceHostTest, ThrowingServerStopStillSavesTheDatabase) {
  // The throw is caught and logged; the shutdown still goes on to the HTTP server, CHE and the
  // database.
  options_.stop_grpc_server = [](GrpcServer&) { throw std::runtime_error("collector stuck"); };
  Start();
  ASSERT_TRUE(WaitForLine("[CHE] Learning phase:")) << start_error_;
  StopMainLoop();
  host_->StopServices();
  EXPECT_THAT(Errors(), Contains("Error stopping services: collector stuck"));
  EXPECT_TRUE(InOrder(Info(), {"Stopping gRPC server...", "Stopping HTTP server...",
                               "HTTP server stopped", "CHE stopped and models saved successfully.",
                               "Database shutdown complete.", "StopServices completed."}));
  EXPECT_EQ(log_.Count("gRPC server stopped"), 0);
  // The server pointer is dropped even though its stop threw.
  EXPECT_EQ(host_->grpc_server(), nullptr);
}

TEST_F(ServiceHostTest, NoPortAndNoUiLeaveTheConfigurationAlone) {
  WriteFile(product_ / "config" / "kestrune.conf", "LOG_LEVEL=TRACE\nHTTP_PORT=8130\n");
  fs::remove_all(bin_ / "ui");
  // Every bind fails, so the host tries its whole port range.
  options_.start_http_server = [this](HttpServer&, int port, const std::string&) {
    attempts_.push_back(port);
    return false;
  };
  Start();
  ASSERT_TRUE(WaitForLine("[CHE] Learning phase:")) << start_error_;
  // The UI search paths are logged relative to the executable's folder, here bin_.
  const std::string exe = bin_.path().string();
  const std::string data_ui = (product_ / "ui").string();
  EXPECT_TRUE(InOrder(Errors(), {"Warning: Could not find UI dist folder. UI will not be available.",
                                 "Searched in:", "  " + exe + "/../../../Frontend/react-ui/dist",
                                 "  " + exe + "/dist", "  " + exe + "/../ui",
                                 "  " + exe + "/output/ui", "  " + exe + "/ui", "  " + data_ui,
                                 "Failed to start HTTP server on any port in range 8123-8140"}))
      << ::testing::PrintToString(Errors());
  // The range 8123-8140 holds 18 ports: the search starts at the configured 8130, runs up to 8140
  // (11 tries), then wraps to 8123 through 8129 (7 tries).
  EXPECT_EQ(attempts_.size(), 18u);
  EXPECT_EQ(attempts_.front(), 8130);
  EXPECT_EQ(attempts_.back(), 8129);
  // The configuration keeps its port because no port worked.
  EXPECT_THAT(ReadFile(product_ / "config" / "kestrune.conf"), HasSubstr("HTTP_PORT=8130"));
  // No bridge exists when the HTTP server could not start.
  EXPECT_EQ(host_->bridge(), nullptr);
}

TEST_F(ServiceHostTest, ThreadThatCannotStartEndsStartUpAfterJoiningTheWorkers) {
  // The gRPC start thread, the watchdog, the SMART collector and the
  // maintenance thread start; the aggregation thread does not.
  std::atomic<int> starts{0};
  // The fifth thread start throws; the four before it start normally.
  options_.start_thread = [&starts](std::function<void()> body) {
    if (++starts == 5) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return kestrune::platform::StartHostThread(std::move(body));
  };
  Start();
  // StartServices ends by throwing, so the runner is joined directly rather than through the stop
  // flag.
  runner_.join();
  EXPECT_THAT(start_error_, HasSubstr("Resource temporarily unavailable"));
  // The failed start sets the stop flag so the threads already started end and are joined.
  EXPECT_TRUE(flags_.stop.load());
  EXPECT_EQ(log_.Count("[SMART] Thread started"), 1);
  EXPECT_EQ(log_.Count("[DB_CLEANUP] Thread started"), 1);
  EXPECT_EQ(log_.Count("[AGGREGATION]"), 0);
  // The main loop's line comes before the worker threads start, so it is logged once even though
  // start-up fails.
  EXPECT_EQ(log_.Count("Service is running. Press Ctrl+C to stop."), 1);
}

TEST_F(ServiceHostTest, UnusableDatabaseRunsInMemoryOnly) {
  // A file where the database folder belongs.
  WriteFile(product_ / "database", "not a folder");
  Start();
  ASSERT_TRUE(WaitForLine("[CHE] Learning phase:")) << start_error_;
  EXPECT_EQ(log_.Count("Running in memory-only mode."), 1);
  // No offset file was set for this test, so no wall clock offset warning is expected.
  EXPECT_EQ(log_.Count("Wall clock offset file in use"), 0);
  EXPECT_THAT(Info(), Contains("Service is running. Press Ctrl+C to stop."));
  // Session heartbeats still run without the database.
  EXPECT_TRUE(WaitForLine("[SESSION] "));
  StopMainLoop();
  host_->StopServices();
  EXPECT_THAT(Info(), Contains("Database shutdown complete."));
}

}  // namespace
}  // namespace kestrune::service
