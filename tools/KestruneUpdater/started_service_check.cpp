/*
 * Decides whether started services stay up by looking at them every kStartedServiceLook, through
 * the service control layer or "systemctl show", depending on how each was started. Verify fails
 * at the first look that finds a known service not running or in a new process. It succeeds once
 * kStillRunningAfter has passed and the answering service has returned 200 on /health. ProcessLeft
 * uses a single look to tell whether a process is still there.
 */
#include "tools/KestruneUpdater/started_service_check.h"

#include <charconv>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "Core/platform/base/clock.h"
#include "Core/platform/process/captured_run.h"
#include "Core/platform/process/child_process.h"
#include "Core/platform/service/service_control_layer.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kSystemctlShowLimit{10000};

kestrune::platform::HttpClientOptions LocalOnly() {
  kestrune::platform::HttpClientOptions options;
  options.use_environment_proxy = false;
  return options;
}

// The value of "<name>=" among systemctl's "Name=value" lines; "" when absent.
std::string PropertyOf(std::string_view output, std::string_view name) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // The size test keeps line[name.size()] in range, and the '=' test keeps "MainPID" from
    // matching a longer name; "MainPID=1234" yields "1234", "ActiveState=" yields "".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return std::string(line.substr(name.size() + 1));
    }
  }
  return {};
}

}  // namespace

StartedServiceCheck::StartedServiceCheck(Kestrune::UpdateManager& manager, fs::path systemctl)
    : manager_(manager), systemctl_(std::move(systemctl)), http_(LocalOnly()) {}

std::optional<ServiceCheckFailure> StartedServiceCheck::Verify(
    const std::vector<StartedService>& services, const std::string& answering) {
  const platform::Clock& clock = manager_.clock();
  const auto started = clock.SteadyNow();
  std::map<std::string, std::uint32_t> first_process;
  // answered starts true when answering is not among the services, so no /health request is made
  // for them.
  bool answered = true;
  for (const StartedService& service : services) {
    if (service.name == answering) answered = false;
  }
  while (true) {
    for (const StartedService& service : services) {
      const Look look = LookAt(service);
      if (!look.known) {
        if (service.name == answering) answered = true;  // nothing of it was started
        continue;
      }
      if (!look.running) {
        return ServiceCheckFailure{service.name, "is not running (" + look.state + ")",
                                   "its state is " + look.state};
      }
      // operator[] inserts 0 on the first look; a look with no process id leaves it 0, so the
      // first nonzero id becomes the one later looks must match.
      std::uint32_t& first = first_process[service.name];
      if (first != 0 && look.process_id != 0 && look.process_id != first) {
        const std::string again = "started again (process " + std::to_string(first) + ", now " +
                                  std::to_string(look.process_id) + ")";
        return ServiceCheckFailure{service.name, "was " + again, "it was " + again};
      }
      if (first == 0) first = look.process_id;
    }
    // Elapsed is taken before the health request: a first 200 at 20 s succeeds in that same pass,
    // while a 200 at 3 s still waits for the pass at or after 15 s.
    const auto elapsed = clock.SteadyNow() - started;
    if (!answered) answered = AnswersHealth();
    if (answered && elapsed >= kStillRunningAfter) return std::nullopt;
    if (!answered && elapsed >= kHealthAnswerLimit) {
      const std::string silent =
          "did not answer /health within " + std::to_string(kHealthAnswerLimit.count()) + " s";
      return ServiceCheckFailure{answering, silent, "it " + silent};
    }
    clock.SleepFor(kStartedServiceLook);
  }
}

std::optional<std::string> StartedServiceCheck::ProcessLeft(const StartedService& service) const {
  const Look look = LookAt(service);
  // A look whose state could not be read is known but neither stopped nor running, so its error
  // text is returned as the state.
  if (!look.known || look.stopped) return std::nullopt;
  if (look.process_id == 0) return look.state;
  return look.state + ", process " + std::to_string(look.process_id);
}

StartedServiceCheck::Look StartedServiceCheck::LookAt(const StartedService& service) const {
  return service.under_unit ? LookThroughSystemd(service.name) : LookThroughManager(service.name);
}

StartedServiceCheck::Look StartedServiceCheck::LookThroughManager(const std::string& name) const {
  platform::ServiceControlLayer& layer = manager_.service_control();
  platform::ManagerHandle scm;
  platform::ServiceHandle service;
  platform::ServiceStatusProcess status;
  Look look;
  std::uint32_t code = layer.OpenSCManager(platform::kScManagerConnect, scm);
  if (code == 0) code = layer.OpenService(scm, name, platform::kServiceQueryStatus, service);
  // Only a missing service counts as not known; any other error leaves known true and running
  // false, so Verify reports it as not running with the error text.
  if (code == platform::kErrorServiceDoesNotExist) {
    look.known = false;
    return look;
  }
  if (code == 0) code = layer.QueryServiceStatusEx(service, status);
  if (code != 0) {
    look.state = "status not read: " + platform::ServiceErrorText(code);
    return look;
  }
  look.running = status.status.current_state == platform::kServiceRunning;
  look.stopped = status.status.current_state == platform::kServiceStopped;
  look.process_id = status.process_id;
  look.state = std::string(platform::ServiceStateName(status.status.current_state));
  return look;
}

StartedServiceCheck::Look StartedServiceCheck::LookThroughSystemd(const std::string& name) const {
  const std::vector<std::string> argv{systemctl_.native(), "show", "--property=ActiveState",
                                      "--property=MainPID", name + ".service"};
  platform::CapturedRunLimits limits;
  limits.deadline = kSystemctlShowLimit;
  const platform::CapturedRunResult run =
      platform::RunCaptured(systemctl_, argv, platform::EnvironmentWith({}), limits);
  Look look;
  if (run.spawn_error != 0 || run.timed_out || run.exit_code != 0) {
    look.state = "systemctl show failed (exit code " + std::to_string(run.exit_code) + ")";
    return look;
  }
  look.state = PropertyOf(run.output, "ActiveState");
  look.running = look.state == "active";
  // Transitional states such as "activating" are neither running nor stopped, so Verify fails on
  // them and ProcessLeft reports them.
  look.stopped = look.state == "inactive" || look.state == "failed";
  const std::string pid = PropertyOf(run.output, "MainPID");
  // On a missing or unparsable MainPID, from_chars leaves process_id at 0, the same value systemd
  // gives when there is no main process.
  std::from_chars(pid.data(), pid.data() + pid.size(), look.process_id);
  return look;
}

std::optional<int> StartedServiceCheck::ConfiguredHttpPort() const {
  const fs::path folder = manager_.DataDir() / "config";
  std::error_code ec;
  // The updater reads the service's file; it never creates one.
  if (!fs::is_regular_file(folder / "kestrune.conf", ec)) return std::nullopt;
  Kestrune::ConfigManager config;
  config.Initialize(folder);
  const std::optional<std::int32_t> port = config.GetInt("HTTP_PORT");
  // A missing or out-of-range port gives nothing, so AnswersHealth fails and Verify keeps looking
  // until kHealthAnswerLimit.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return *port;
}

bool StartedServiceCheck::AnswersHealth() const {
  const std::optional<int> port = ConfiguredHttpPort();
  if (!port) return false;
  platform::HttpRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(*port) + "/health";
  request.user_agent = "KestruneUpdater";
  // Five seconds in all: a look must not outlast the service's limits.
  request.timeouts.resolve = std::chrono::seconds(1);
  request.timeouts.connect = std::chrono::seconds(1);
  request.timeouts.send = std::chrono::seconds(1);
  request.timeouts.receive = std::chrono::seconds(2);
  const platform::HttpResult answer = http_.Perform(request);
  // Only a completed exchange with status 200 counts; any other status is tried again at the next
  // look.
  return answer.completed && answer.status == 200;
}

}  // namespace kestrune::updater
