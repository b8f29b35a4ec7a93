// kestrune-sc: the command-line client of the service manager.
//
//   kestrune-sc query <name>   the service's status
//   kestrune-sc start <name>   start it and wait up to 30 s for RUNNING
//   kestrune-sc stop <name>    stop it and wait up to 90 s for STOPPED
//   kestrune-sc run <name>     run it in the foreground in place of this
//                              process (Ctrl-C stops it), creating the
//                              service record for the KestruneService
//                              beside this tool when it is missing
//
// The manager's state lives under the data root the service uses. Errors
// are printed as "error <code>: <text>" and end the tool with exit code 1.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "Core/platform/base/clock.h"
#include "Core/platform/service/linux_service_control_layer.h"
#include "Core/platform/base/process.h"
#include "Core/platform/base/utf8.h"
#include "Core/service-engine/program_data_path.h"
#include "Core/service-engine/service_identity.h"

namespace {

namespace fs = std::filesystem;
namespace platform = kestrune::platform;
using namespace std::chrono_literals;

// Each wait polls at this pace, so the 30 s start wait makes about 150 status queries before it
// gives up.
constexpr auto kPollInterval = 200ms;
constexpr auto kStartTimeout = 30s;
// Uses the platform's own stop wait rather than a number of its own.
constexpr auto kStopTimeout = platform::kServiceStopWait;
// File name of the service binary that CreateRecord registers from beside this tool's own
// executable.
constexpr const char* kServiceBinaryName = "KestruneService";

// Prints the code with its text from ServiceErrorText and always answers 1, so every caller can
// return it directly as the exit code.
int Fail(std::uint32_t code) {
  std::fprintf(stderr, "error %u: %s\n", code, platform::ServiceErrorText(code).c_str());
  return 1;
}

// Also ends through Fail with kErrorInvalidParameter, so a bad command line exits with 1 like any
// other error.
int Usage() {
  std::fprintf(stderr, "usage: kestrune-sc query|start|stop|run <service name>\n");
  return Fail(platform::kErrorInvalidParameter);
}

// The state is printed as both its number and its name; %.*s is needed because the name is a
// string_view with no terminating null.
void PrintStatus(const platform::ServiceStatusProcess& status) {
  const std::string_view name = platform::ServiceStateName(status.status.current_state);
  std::printf("STATE: %u %.*s\n", status.status.current_state, static_cast<int>(name.size()),
              name.data());
  std::printf("PID: %u\n", status.process_id);
  std::printf("WIN32_EXIT_CODE: %u\n", status.status.win32_exit_code);
  std::printf("CHECKPOINT: %u\n", status.status.check_point);
  std::printf("WAIT_HINT: %u\n", status.status.wait_hint);
}

class Tool {
 public:
  // The layer is rooted at the folder main passes in, which holds the manager's state.
  explicit Tool(const fs::path& product_folder) : layer_(product_folder) {}

  // Needs only query-status access; a failed open or query is printed and returns 1.
  int Query(const std::string& name) {
    platform::ServiceHandle service;
    if (const std::uint32_t error = Open(name, platform::kServiceQueryStatus, service)) {
      return Fail(error);
    }
    platform::ServiceStatusProcess status;
    if (const std::uint32_t error = layer_.QueryServiceStatusEx(service, status)) return Fail(error);
    PrintStatus(status);
    return 0;
  }

  int Start(const std::string& name) {
    platform::ServiceHandle service;
    // Start also asks for query-status access because WaitFor polls the status after the start
    // request.
    if (const std::uint32_t error =
            Open(name, platform::kServiceQueryStatus | platform::kServiceStart, service)) {
      return Fail(error);
    }
    if (const std::uint32_t error = layer_.StartService(service)) return Fail(error);
    return WaitFor(service, platform::kServiceRunning, kStartTimeout);
  }

  int Stop(const std::string& name) {
    platform::ServiceHandle service;
    if (const std::uint32_t error =
            Open(name, platform::kServiceQueryStatus | platform::kServiceStop, service)) {
      return Fail(error);
    }
    // The status ControlService fills in is discarded; WaitFor queries the status again until
    // STOPPED or until the stop wait runs out.
    platform::ServiceStatus ignored;
    if (const std::uint32_t error =
            layer_.ControlService(service, platform::kServiceControlStop, ignored)) {
      return Fail(error);
    }
    return WaitFor(service, platform::kServiceStopped, kStopTimeout);
  }

  int Run(const std::string& name) {
    platform::ManagerHandle manager;
    // The manager is opened with create-service access as well, because Run may have to add the
    // record before it can start the service.
    if (const std::uint32_t error = layer_.OpenSCManager(
            platform::kScManagerConnect | platform::kScManagerCreateService, manager)) {
      return Fail(error);
    }
    platform::ServiceHandle service;
    std::uint32_t error = layer_.OpenService(manager, name, platform::kServiceStart, service);
    if (error == platform::kErrorServiceDoesNotExist) {
      error = CreateRecord(manager, name);
      // kErrorServiceExists means the record appeared between the failed open and the create, so
      // it is opened all the same; any other create error falls through to Fail.
      if (error == platform::kErrorSuccess || error == platform::kErrorServiceExists) {
        error = layer_.OpenService(manager, name, platform::kServiceStart, service);
      }
    }
    if (error != platform::kErrorSuccess) return Fail(error);
    // Whatever code ExecServiceInPlace hands back is printed through Fail, so reaching this return
    // always ends the tool with 1.
    return Fail(layer_.ExecServiceInPlace(service));
  }

 private:
  // Opens a manager with connect access only, then the service with `access`; errors come back
  // unprinted so that the caller passes them to Fail.
  std::uint32_t Open(const std::string& name, std::uint32_t access,
                     platform::ServiceHandle& service) {
    platform::ManagerHandle manager;
    if (const std::uint32_t error = layer_.OpenSCManager(platform::kScManagerConnect, manager)) {
      return error;
    }
    return layer_.OpenService(manager, name, access, service);
  }

  // The record of the service binary that sits beside this tool.
  std::uint32_t CreateRecord(const platform::ManagerHandle& manager, const std::string& name) {
    const auto tool = platform::ExecutablePath();
    if (!tool) return platform::kErrorFileNotFound;
    platform::ServiceConfig config;
    config.name = name;
    // Only a name equal to kServiceName gets the product's display name and description; any other
    // name becomes its own display name, with an empty description.
    const bool ours = name == platform::WideToUtf8(kestrune::service::kServiceName);
    config.display_name = ours ? platform::WideToUtf8(kestrune::service::kServiceDisplayName) : name;
    config.description = ours ? platform::WideToUtf8(kestrune::service::kServiceDescription) : "";
    // Whatever name is created, the binary path is the tool's own folder joined with
    // kServiceBinaryName.
    config.binary_path = (tool->parent_path() / kServiceBinaryName).string();
    platform::ServiceHandle created;
    // The created handle is dropped; Run opens the service again with start access afterwards.
    return layer_.CreateService(manager, config, platform::kServiceAllAccess, created);
  }

  // Polls until `state`; a service that ends up STOPPED while waiting for
  // RUNNING reports its exit code as the error.
  int WaitFor(const platform::ServiceHandle& service, std::uint32_t state,
              std::chrono::seconds timeout) {
    const platform::Clock& clock = platform::SystemClock();
    // The deadline is measured on the steady clock, so a change of wall time neither shortens nor
    // stretches the wait.
    const auto deadline = clock.SteadyNow() + timeout;
    platform::ServiceStatusProcess status;
    while (true) {
      if (const std::uint32_t error = layer_.QueryServiceStatusEx(service, status)) {
        return Fail(error);
      }
      // The target state is tested before the deadline, so a state reached on the last poll still
      // counts as success.
      if (status.status.current_state == state) {
        PrintStatus(status);
        return 0;
      }
      if (state == platform::kServiceRunning &&
          status.status.current_state == platform::kServiceStopped) {
        PrintStatus(status);
        // A stopped service whose exit code is 0 has no error of its own, so
        // kErrorServiceNotActive is reported instead and the tool never prints error 0 here.
        return Fail(status.status.win32_exit_code != 0 ? status.status.win32_exit_code
                                                       : platform::kErrorServiceNotActive);
      }
      // On timeout, the last status seen is printed before kErrorServiceRequestTimeout.
      if (clock.SteadyNow() >= deadline) {
        PrintStatus(status);
        return Fail(platform::kErrorServiceRequestTimeout);
      }
      clock.SleepFor(kPollInterval);
    }
  }

  platform::LinuxServiceControlLayer layer_;
};

}  // namespace

int main(int argc, char** argv) {
  // Only a command followed by a name is accepted; extra or missing arguments print the usage.
  if (argc != 3) return Usage();
  const std::string command = argv[1];
  const std::string name = argv[2];
  // The tool and its layer are built before the command is checked, so an unknown command still
  // constructs them before printing the usage.
  Tool tool(kestrune::service::ProgramDataPath(L"Kestrune"));
  if (command == "query") return tool.Query(name);
  if (command == "start") return tool.Start(name);
  if (command == "stop") return tool.Stop(name);
  if (command == "run") return tool.Run(name);
  return Usage();
}
