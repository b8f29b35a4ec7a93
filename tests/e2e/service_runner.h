#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/service/service_control_layer.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrune::e2e {

// How a test wants its service run.
struct ServiceRunnerOptions {
  // Seeds kestrune.conf with LOG_LEVEL=INFO (a default-configuration run
  // seeds nothing).
  bool seed_info = true;
  // Further lines for the seeded kestrune.conf ("KEY=value\n"...).
  std::string extra_config;
  // Where KestruneService and kestrune-sc are taken from.
  std::filesystem::path bin_dir;
  // The test provokes a crash of the service: crash dumps are expected.
  bool expect_crash_files = false;
  // Environment of the service and its tools, name -> value, applied after
  // the runner's own (so it may set what the runner removes).
  std::map<std::string, std::string> extra_environment;
};

// The one way end-to-end tests start the real service. Each runner has its
// own temporary data root (ProgramData), so each test has its own service
// manager state, configuration, database and logs.
//
// The runner makes the test process a child subreaper: the double-forked
// service, and the companion it starts, become its children, so their exit
// statuses can be collected and none is left as a zombie. Teardown stops a
// leftover service only by the pid in the service's status record (SIGTERM,
// then SIGKILL), never by name.
//
// The service's stdio is /dev/null, so its sanitizers write their reports
// into "<data root>/san.<pid>"; teardown fails the test for every such file
// (and for crash dumps the test did not ask for).
//
// Threading: the test's main thread.
class ServiceRunner {
 public:
  static constexpr const char* kServiceName = "KestruneService";

  explicit ServiceRunner(ServiceRunnerOptions options = {});
  ~ServiceRunner();

  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  const std::filesystem::path& DataRoot() const { return data_.path(); }
  std::filesystem::path Product() const { return data_.path() / "Kestrune"; }
  // Where an installation writes its boot unit (never the system's folder).
  std::filesystem::path UnitDir() const { return data_.path() / "systemd"; }
  std::filesystem::path LogFile(const std::string& category) const {
    return Product() / "log" / (category + ".log");
  }
  std::string ReadLog(const std::string& category) const;
  std::filesystem::path BinDir() const { return options_.bin_dir; }
  // The environment the service gets, on top of the test's own.
  std::map<std::string, std::optional<std::string>> Environment() const;

  // KestruneService run as a shell would (the install-and-start path).
  testing::ProgramResult RunFromShell();
  // kestrune-sc with `args`, to completion.
  testing::ProgramResult Sc(const std::vector<std::string>& args);
  // `kestrune-sc run KestruneService` in the background: the returned pid
  // becomes the service's own.
  pid_t StartForeground();

  platform::ServiceStatusProcess Query() const;
  bool WaitForState(std::uint32_t state, std::chrono::milliseconds timeout) const;
  // The service's pid from its status record, or 0.
  pid_t ServicePid() const { return static_cast<pid_t>(Query().process_id); }

  // Waits for the child `pid` (the service or its companion) to end and
  // reaps it: the exit code, 128 + the signal, or nothing on time-out.
  // `timeout` bounds the process's own part: until every one of its
  // threads has begun to exit. The kernel's freeing of the process after
  // that is the machine's and has a bound of its own.
  static std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

  // Waits until `text` is in the log of `category`.
  bool WaitForLog(const std::string& category, const std::string& text,
                  std::chrono::milliseconds timeout) const;
  // Waits until the HTTP server answers "/health" on the port in
  // kestrune.conf, with the service's own process listening there, and
  // returns that port, or 0.
  int WaitForHttp(std::chrono::milliseconds timeout) const;

  // The processes whose parent is `pid` and whose executable is the
  // companion program.
  static std::vector<pid_t> CompanionsOf(pid_t pid);
  // The program file process `pid` runs, or an empty path once it has ended.
  static std::filesystem::path ExecutableOf(pid_t pid);

  // The value of `key` in kestrune.conf.
  std::optional<std::string> ConfigValue(const std::string& key) const;

  // The files of the data root that hold sanitizer reports.
  std::vector<std::filesystem::path> SanitizerReports() const;

 private:
  void StopLeftover();

  ServiceRunnerOptions options_;
  testing::TempDir data_{"kestrune-e2e"};
  std::vector<pid_t> foreground_;
};

}  // namespace kestrune::e2e
