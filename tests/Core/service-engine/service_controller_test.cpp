// The service control over a fake service manager and a fake clock: the
// status reports of a run, the stop hand-over, the install path and the
// polling of EnsureServiceRunning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Core/service-engine/service_controller.h"
#include "tests/Core/service-engine/fake_service_control_layer.h"
#include "tests/support/capture_event_log_sink.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_environment.h"

namespace {

using namespace std::chrono_literals;
using Kestrune::ServiceManager::ServiceController;
using Kestrune::ServiceManager::ServiceHooks;
using kestrune::platform::ServiceStatus;
using kestrune::testing::CaptureEventLogSink;
using kestrune::testing::CaptureLogSink;
using kestrune::testing::Eventually;
using kestrune::testing::FakeClock;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::FakeServiceControlLayer;
namespace platform = kestrune::platform;

// Controls mask that every expected report from the Running state onward carries; only the
// start-pending report accepts no controls.
constexpr std::uint32_t kStop = platform::kServiceAcceptStop;

// Builds an expected status report for comparison with what the fake layer recorded, so
// ServiceStatus must support equality for ElementsAre and EXPECT_EQ; the service type is fixed to
// own-process, and the exit code is 0 unless a test passes one.
ServiceStatus Report(std::uint32_t state, std::uint32_t controls, std::uint32_t check_point,
                     std::uint32_t wait_hint, std::uint32_t exit_code = 0) {
  ServiceStatus status;
  status.service_type = platform::kServiceWin32OwnProcess;
  status.current_state = state;
  status.controls_accepted = controls;
  status.win32_exit_code = exit_code;
  status.check_point = check_point;
  status.wait_hint = wait_hint;
  return status;
}

// Wires a controller to a fake clock, a capturing logger, a fake service-control layer, stop flags
// and hooks; the controller is built lazily, so a test can change hooks_, start_thread_,
// executable_ or layer errors before its first Controller() call.
class ServiceControllerTest : public ::testing::Test {
 protected:
  // File logging is off so no test writes files; the capture sink collects every entry that Texts
  // later filters.
  ServiceControllerTest() {
    logger_.SetFileLoggingEnabled(false);
    logger_.AttachSink(&log_);
  }
  // The ServiceMain thread captures this, so it is joined before any member it uses is destroyed;
  // log_ is destroyed before logger_, so it is detached here while it still exists.
  ~ServiceControllerTest() override {
    if (service_main_.joinable()) service_main_.join();
    logger_.DetachSink(&log_);
  }

  // Every argument must be set before the first call, because later calls return the same
  // controller; the path lambda reads executable_ on each call, which is how the install rows can
  // drop the executable.
  ServiceController& Controller() {
    if (!controller_) {
      controller_ = std::make_unique<ServiceController>(
          layer_, flags_, hooks_, clock_, logger_,
          [this]() -> std::optional<std::filesystem::path> { return executable_; },
          start_thread_);
    }
    return *controller_;
  }

  // The start-up hook of the real service returns once the stop flag is
  // set (and, here, once the test opens the gate).
  void UseStartHookThatWaitsForStop() {
    // Sleeps on the real clock, not clock_, so this loop adds no wait records that
    // PassReleasePolls or the polling counts would see.
    hooks_.start_services = [this] {
      while (!flags_.stop.load() || !start_gate_open_.load()) std::this_thread::sleep_for(1ms);
    };
  }

  // Lets every worker release poll that is parked on the clock pass.
  void PassReleasePolls() {
    // Advances the clock once for the first unfinished Sleep of exactly kWorkerReleasePoll and
    // then returns, so each call frees at most one poll; ServiceMain's WaitUntil records never
    // match, and with no parked poll it does nothing.
    for (const auto& wait : clock_.Waits()) {
      if (wait.kind == FakeClock::WaitRecord::Kind::Sleep && !wait.finished &&
          wait.requested == ServiceController::kWorkerReleasePoll) {
        clock_.Advance(ServiceController::kWorkerReleasePoll);
        return;
      }
    }
  }

  // ServiceMain blocks until the service stops, so it runs on its own thread; the done flag lets
  // FinishStop poll for its end without blocking on join.
  void StartServiceMain() {
    service_main_ = std::thread([this] {
      Controller().ServiceMain(0, nullptr);
      service_main_done_.store(true);
    });
  }

  // Looks at every report recorded so far, not only the latest.
  bool ReportsInclude(std::uint32_t state) {
    for (const auto& r : layer_.Reports()) {
      if (r.current_state == state) return true;
    }
    return false;
  }

  // Lets the worker's 250-ms release polls pass until ServiceMain returns.
  // Time moves only while the worker itself sleeps, so ServiceMain's 5-s
  // report interval never expires here.
  void FinishStop() {
    // A failed ASSERT here returns only from FinishStop; the join is then skipped and the
    // destructor joins instead.
    ASSERT_TRUE(Eventually([this] {
      if (service_main_done_.load()) return true;
      PassReleasePolls();
      return false;
    }));
    service_main_.join();
  }

  // Keeps only service_engine entries of one level, in logging order, so tests can compare exact
  // message sequences.
  std::vector<std::string> Texts(LogLevel level) const {
    std::vector<std::string> texts;
    for (const auto& entry : log_.Entries()) {
      if (entry.level == level && entry.category == LogCategory::service_engine) {
        texts.push_back(entry.text);
      }
    }
    return texts;
  }

  // These three are declared before logger_ because its initializer takes them, and members are
  // built in declaration order.
  FakeClock clock_;
  CaptureEventLogSink event_log_;
  FakeEnvironment environment_;
  Logger logger_{clock_, event_log_, environment_};
  CaptureLogSink log_;
  FakeServiceControlLayer layer_;
  kestrune::service::ServiceFlags flags_;
  ServiceHooks hooks_;
  std::optional<std::filesystem::path> executable_ = "/opt/kestrune/bin/KestruneService";
  ServiceController::ThreadStarter start_thread_;
  std::unique_ptr<ServiceController> controller_;
  std::thread service_main_;
  std::atomic<bool> service_main_done_{false};
  // Open by default, so the start hook waits only for the stop flag unless a test closes the gate.
  std::atomic<bool> start_gate_open_{true};
};

// Both STOP controls arrive while start-up is still blocked; each one logs and sends a
// stop-pending report whose check point keeps counting from the start-up report (1, then 2 and 3),
// but stop_services runs once.
TEST_F(ServiceControllerTest, ReportsOfARunWithTwoStopControls) {
  std::atomic<int> stop_calls{0};
  UseStartHookThatWaitsForStop();
  start_gate_open_ = false;  // both STOPs arrive while the start-up still runs
  hooks_.stop_services = [&] { ++stop_calls; };
  StartServiceMain();
  ASSERT_TRUE(Eventually([this] { return Controller().IsWorkerRunning(); }));

  // Controls other than STOP change nothing and report nothing.
  const auto handler = layer_.Handler();
  handler(platform::kServiceControlPause);
  handler(platform::kServiceControlInterrogate);
  // Two reports, start-pending and running, are already present once the worker runs, and Pause
  // and Interrogate left that count unchanged.
  EXPECT_EQ(layer_.Reports().size(), 2u);
  EXPECT_FALSE(flags_.stop.load());

  handler(platform::kServiceControlStop);
  handler(platform::kServiceControlStop);
  // Opening the gate lets the start hook return, and only then can the worker reach its shutdown.
  start_gate_open_ = true;
  FinishStop();

  EXPECT_THAT(layer_.Reports(),
              ::testing::ElementsAre(Report(platform::kServiceStartPending, 0, 1, 3000),
                                     Report(platform::kServiceRunning, kStop, 0, 0),
                                     Report(platform::kServiceStopPending, kStop, 2, 60000),
                                     Report(platform::kServiceStopPending, kStop, 3, 60000),
                                     Report(platform::kServiceStopped, kStop, 0, 0)));
  EXPECT_EQ(stop_calls.load(), 1);
  EXPECT_FALSE(Controller().IsWorkerRunning());
  EXPECT_THAT(Texts(LogLevel::INFO),
              ::testing::ElementsAre("ServiceMain started", "Service is running",
                                     "Worker thread started", "SERVICE_CONTROL_STOP received",
                                     "SERVICE_CONTROL_STOP received", "Worker thread stopped",
                                     "Cleaning up resources", "Service stopped"));
}

// The 8-s shutdown outlasts ServiceMain's 5-s report interval once: after 5 s it repeats
// stop-pending with check point 3, and Stopped follows only after the shutdown note at 8 s.
TEST_F(ServiceControllerTest, SlowShutdownKeepsReportingStopPendingUntilTheWorkerEnds) {
  UseStartHookThatWaitsForStop();
  // A shutdown sequence of 8 s (the write queue drain, say).
  hooks_.stop_services = [this] {
    clock_.SleepFor(8s);
    layer_.Note("shutdown finished");
  };
  StartServiceMain();
  ASSERT_TRUE(Eventually([this] { return ReportsInclude(platform::kServiceRunning); }));
  layer_.Handler()(platform::kServiceControlStop);

  // Keeps freeing worker release polls while looking for an unfinished wait of the given kind and
  // length, since the worker may still be polling when the check starts.
  const auto parked = [this](FakeClock::Duration requested, FakeClock::WaitRecord::Kind kind) {
    return Eventually([&] {
      PassReleasePolls();
      for (const auto& wait : clock_.Waits()) {
        if (!wait.finished && wait.kind == kind && wait.requested == requested) return true;
      }
      return false;
    });
  };
  // The worker in its 8-s shutdown, ServiceMain waiting 5 s for it.
  ASSERT_TRUE(parked(8s, FakeClock::WaitRecord::Kind::Sleep));
  ASSERT_TRUE(parked(5s, FakeClock::WaitRecord::Kind::WaitUntil));
  // Dropping the old records means the next check can match only a wait begun after this advance.
  clock_.ClearWaits();
  // Ends ServiceMain's first 5-s wait while the worker is 5 s into its 8-s sleep, so ServiceMain
  // reports again and waits another 5 s.
  clock_.Advance(5s);
  ASSERT_TRUE(parked(5s, FakeClock::WaitRecord::Kind::WaitUntil));
  EXPECT_FALSE(service_main_done_.load());
  // 5 s plus 3 s completes the 8-s shutdown sleep; the worker notes its end and ServiceMain
  // reports Stopped before its second 5-s wait expires.
  clock_.Advance(3s);
  service_main_.join();

  const auto entries = layer_.Entries();
  // Six entries: the two start-up reports, the two stop-pending reports, the note and Stopped; the
  // note sitting before Stopped shows that Stopped waits for the shutdown.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(*entries[2].report, Report(platform::kServiceStopPending, kStop, 2, 60000));
  EXPECT_EQ(*entries[3].report, Report(platform::kServiceStopPending, kStop, 3, 60000));
  EXPECT_EQ(entries[4].note, "shutdown finished");
  EXPECT_EQ(*entries[5].report, Report(platform::kServiceStopped, kStop, 0, 0));
}

// A start hook that throws is logged as an error, yet the service stays Running and stop_services
// is not called until a STOP arrives.
TEST_F(ServiceControllerTest, FailingStartUpLeavesTheServiceRunningUntilStopped) {
  std::atomic<int> stop_calls{0};
  hooks_.start_services = [] { throw std::runtime_error("no HTTP server"); };
  hooks_.stop_services = [&] { ++stop_calls; };
  StartServiceMain();
  ASSERT_TRUE(Eventually([this] {
    return !Texts(LogLevel::ERROR).empty() && Controller().IsWorkerRunning();
  }));
  EXPECT_THAT(Texts(LogLevel::ERROR), ::testing::ElementsAre("Error starting services: no HTTP server"));
  EXPECT_EQ(layer_.Reports().back().current_state, platform::kServiceRunning);
  EXPECT_EQ(stop_calls.load(), 0);

  layer_.Handler()(platform::kServiceControlStop);
  FinishStop();
  EXPECT_EQ(stop_calls.load(), 1);
  EXPECT_EQ(layer_.Reports().back().current_state, platform::kServiceStopped);
}

// An internal stop from another thread produces the same report sequence as a single STOP control:
// one stop-pending with check point 2, then Stopped.
TEST_F(ServiceControllerTest, InternalStopRequestWhileRunning) {
  UseStartHookThatWaitsForStop();
  StartServiceMain();
  ASSERT_TRUE(Eventually([this] { return ReportsInclude(platform::kServiceRunning); }));

  std::thread([this] { Controller().RequestServiceStop(); }).join();
  FinishStop();
  EXPECT_TRUE(flags_.stop.load());
  EXPECT_THAT(layer_.Reports(),
              ::testing::ElementsAre(Report(platform::kServiceStartPending, 0, 1, 3000),
                                     Report(platform::kServiceRunning, kStop, 0, 0),
                                     Report(platform::kServiceStopPending, kStop, 2, 60000),
                                     Report(platform::kServiceStopped, kStop, 0, 0)));
  EXPECT_THAT(Texts(LogLevel::INFO), ::testing::Contains("Internal stop request received"));
}

// With no ServiceMain running, RequestServiceStop runs stop_services on the calling thread and
// sets the flag, but sends no status report.
TEST_F(ServiceControllerTest, InternalStopRequestWithoutServiceEntryStopsOnTheCallingThread) {
  std::atomic<int> stop_calls{0};
  hooks_.stop_services = [&] { ++stop_calls; };
  Controller().RequestServiceStop();
  EXPECT_EQ(stop_calls.load(), 1);
  EXPECT_TRUE(flags_.stop.load());
  EXPECT_TRUE(layer_.Reports().empty());
}

// The thread starter throws EAGAIN; Running has already been reported, so the controller goes
// straight to Stopped and carries kErrorNotEnoughMemory as the exit code.
TEST_F(ServiceControllerTest, WorkerThatCannotStartEndsWithStoppedAndTheErrorCode) {
  start_thread_ = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  // Runs on the test thread because, with no worker, ServiceMain returns at once.
  Controller().ServiceMain(0, nullptr);
  EXPECT_THAT(layer_.Reports(),
              ::testing::ElementsAre(
                  Report(platform::kServiceStartPending, 0, 1, 3000),
                  Report(platform::kServiceRunning, kStop, 0, 0),
                  Report(platform::kServiceStopped, kStop, 0, 0, platform::kErrorNotEnoughMemory)));
}

// When handler registration fails there is no handle to report through, so no status is sent and
// only the error is logged.
TEST_F(ServiceControllerTest, HandlerThatCannotBeRegisteredReportsNothing) {
  layer_.register_error = platform::kErrorServiceNotInExe;
  Controller().ServiceMain(0, nullptr);
  EXPECT_TRUE(layer_.Reports().empty());
  EXPECT_THAT(Texts(LogLevel::ERROR), ::testing::ElementsAre("RegisterServiceCtrlHandler failed"));
}

// No layer setting is changed, so the refusal comes from the fake layer's own setup; Run returns 1
// and puts the refusal code in the message.
TEST_F(ServiceControllerTest, DispatcherRefusalIsLoggedWithItsCode) {
  EXPECT_EQ(Controller().Run(L"KestruneService"), 1);
  EXPECT_THAT(Texts(LogLevel::ERROR),
              ::testing::ElementsAre("StartServiceCtrlDispatcher failed: 1063"));
}

// The wide name, display name and description arrive as narrow strings in the created config, and
// the binary path comes from the executable lambda.
TEST_F(ServiceControllerTest, InstallCreatesTheServiceForThisExecutable) {
  EXPECT_TRUE(Controller().Install(L"KestruneService", L"Kestrune Service",
                                   L"Kestrune background monitoring service"));
  const auto created = layer_.Created();
  ASSERT_TRUE(created);
  platform::ServiceConfig expected;
  expected.name = "KestruneService";
  expected.display_name = "Kestrune Service";
  expected.description = "Kestrune background monitoring service";
  expected.binary_path = "/opt/kestrune/bin/KestruneService";
  EXPECT_EQ(*created, expected);
  EXPECT_THAT(Texts(LogLevel::INFO), ::testing::ElementsAre("Service installed successfully"));
}

struct InstallFailure {
  const char* name;
  std::uint32_t open_manager_error;
  std::uint32_t create_error;
  bool executable_known;
  LogLevel level;
  const char* message;  // empty: nothing logged
};

// Lets gtest print a row by its name instead of its raw bytes in failure output.
void PrintTo(const InstallFailure& row, std::ostream* out) { *out << row.name; }

class InstallFailureTest : public ServiceControllerTest,
                           public ::testing::WithParamInterface<InstallFailure> {};

// Each row sets one failure in the layer, or drops the executable, and expects false plus exactly
// its message at its level.
TEST_P(InstallFailureTest, ReturnsFalseWithItsMessage) {
  const InstallFailure& row = GetParam();
  layer_.open_manager_error = row.open_manager_error;
  layer_.create_error = row.create_error;
  if (!row.executable_known) executable_.reset();
  EXPECT_FALSE(Controller().Install(L"KestruneService", L"Kestrune Service", L"d"));
  std::vector<std::string> expected;
  // An empty message means the row expects no entry at all at that level.
  if (*row.message != '\0') expected.push_back(row.message);
  EXPECT_EQ(Texts(row.level), expected);
}

// An unknown executable fails with no error logged, and an existing service is logged only as a
// warning; each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(
    Rows, InstallFailureTest,
    ::testing::Values(
        InstallFailure{"ManagerDenied", platform::kErrorAccessDenied, 0, true, LogLevel::ERROR,
                       "Failed to open Service Control Manager: 5"},
        InstallFailure{"ExecutableUnknown", 0, 0, false, LogLevel::ERROR, ""},
        InstallFailure{"AlreadyExists", 0, platform::kErrorServiceExists, true, LogLevel::WARN,
                       "Service already exists"},
        InstallFailure{"CreateDenied", 0, platform::kErrorAccessDenied, true, LogLevel::ERROR,
                       "Failed to create service: 5"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EnsureCase {
  const char* name;
  std::uint32_t initial_state;
  int queries_until_running;  // -1: never
  std::uint32_t query_error;
  std::uint32_t open_service_error;
  bool near_tick_wrap;        // the 32-bit tick wraps during the wait
  bool expected;
  int expected_start_requests;
  int expected_polls;         // 200-ms sleeps
};

void PrintTo(const EnsureCase& row, std::ostream* out) { *out << row.name; }

class EnsureServiceRunningTest : public ServiceControllerTest,
                                 public ::testing::WithParamInterface<EnsureCase> {};

// Auto-advance makes every 200-ms sleep finish at once, so a 30000-ms limit gives 30000 / 200 =
// 150 polls when the service never starts, and 3 polls with one start request when it runs on the
// third query.
TEST_P(EnsureServiceRunningTest, PollsEvery200MsUpTo30Seconds) {
  const EnsureCase& row = GetParam();
  layer_.SetState(row.initial_state);
  layer_.queries_until_running = row.queries_until_running;
  layer_.query_error = row.query_error;
  layer_.open_service_error = row.open_service_error;
  if (row.near_tick_wrap) {
    // The fake clock starts at 1000 h; move it to 1 s before the tick wraps.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        clock_.SteadyNow().time_since_epoch());
    // With the clock at 1000 h, now_ms mod 2^32 is 3,600,000,000, so the advance is 4,294,967,296
    // − 1000 − 3,600,000,000 = 694,966,296 ms, leaving the tick 1000 ms short of wrapping, well
    // inside the 30-s wait.
    clock_.Advance(std::chrono::milliseconds((1LL << 32) - 1000 - now_ms.count() % (1LL << 32)));
  }
  clock_.SetAutoAdvance(true);

  EXPECT_EQ(Controller().EnsureServiceRunning(L"KestruneService", 30000), row.expected);
  EXPECT_EQ(layer_.StartRequests(), row.expected_start_requests);
  const auto waits = clock_.Waits();
  EXPECT_EQ(static_cast<int>(waits.size()), row.expected_polls);
  // Every recorded wait must be one 200-ms poll; a longer or shorter sleep would change the poll
  // count the rows expect.
  for (const auto& wait : waits) EXPECT_EQ(wait.requested, FakeClock::Duration(200ms));
}

// Across the tick wrap the rows still expect 150 polls, the same as without it; a status read
// error or an unknown service returns false before any start request or poll.
INSTANTIATE_TEST_SUITE_P(
    Rows, EnsureServiceRunningTest,
    ::testing::Values(
        EnsureCase{"AlreadyRunning", platform::kServiceRunning, -1, 0, 0, false, true, 0, 0},
        EnsureCase{"RunsAfterThreePolls", platform::kServiceStopped, 3, 0, 0, false, true, 1, 3},
        EnsureCase{"NeverRuns", platform::kServiceStopped, -1, 0, 0, false, false, 1, 150},
        EnsureCase{"NeverRunsAcrossTickWrap", platform::kServiceStopped, -1, 0, 0, true, false, 1,
                   150},
        EnsureCase{"StatusUnreadable", platform::kServiceStopped, -1, platform::kErrorAccessDenied,
                   0, false, false, 0, 0},
        EnsureCase{"ServiceUnknown", platform::kServiceStopped, -1, 0,
                   platform::kErrorServiceDoesNotExist, false, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
