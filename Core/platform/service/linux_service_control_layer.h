#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/files/host_root.h"
#include "Core/platform/service/service_control_layer.h"
#include "Core/platform/service/service_dispatcher.h"
#include "Core/platform/service/service_launcher.h"
#include "Core/platform/service/service_records.h"
#include "Core/platform/service/systemd_unit_installer.h"
#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {

// Environment variables through which StartService hands a launched
// service its name and one-time token.
inline constexpr const char* kScmServiceVariable = "KESTRUNE_SCM_SERVICE";
inline constexpr const char* kScmTokenVariable = "KESTRUNE_SCM_TOKEN";

// The tool beside a service binary that runs the service in the
// foreground ("<tool> run <name>"): what a boot unit starts.
inline constexpr const char* kServiceToolName = "kestrune-sc";

// How long a stop is given to end the service before its caller gives up:
// the tool's stop wait, and systemd's stop time-out in a boot unit, so that
// systemd never kills what the service would have ended in order.
inline constexpr std::chrono::seconds kServiceStopWait{90};

// The service manager on Linux, kept in files under <product folder>/scm
// (0700, owned by the user who runs it; see service_records.h for the
// formats):
//   services/<name>.conf   the service record, created with O_EXCL;
//   run/<name>.status      the status record (0600), rewritten through a
//                          temporary file and rename;
//   run/<name>.lock        an flock taken by start, control and the
//                          foreground run, so they take turns.
// Each data root therefore has a manager of its own.
//
// OpenSCManager creates the folders and refuses (5) when they cannot be
// created or written, are owned by another user, or are open to group or
// others: whoever can write a record chooses what the service runs.
//
// StartService launches the binary detached (LaunchDetached: double fork,
// own session, /dev/null stdio, the product folder as working folder) with
// the caller's environment plus KESTRUNE_SCM_SERVICE and a 128-bit random
// KESTRUNE_SCM_TOKEN, and writes START_PENDING with the final pid, its
// start time and the token before that process is released.
//
// StartServiceCtrlDispatcher accepts only a process that StartService (or
// ExecServiceInPlace) launched: it reads and unsets both variables (also
// scrubbing them from the process's initial environment block), and
// accepts when the name matches, the token equals the record's and the
// record's pid and start time are this process; the token is then cleared
// from the record. Anything else gives 1063.
//
// A record that is not STOPPED but whose pid is gone, a zombie, another
// process (different start time), or of an earlier boot (its boot id is not
// the running one) reads as STOPPED with exit code 1067.
// ControlService(STOP) makes the same check and signals the process with
// SIGTERM through a pidfd, so the signal cannot reach a process that
// reused the pid. TerminateServiceProcess does the same with SIGKILL,
// under the service's lock so that no start comes between, and keeps the
// lock while it waits on the pidfd for the process to end; the record then
// reads STOPPED with 1067, as for any process that ended without its
// report.
//
// Start at boot: given a unit installer, CreateService maps the automatic
// start type onto a systemd unit that runs "<tool> run <name>" with the
// tool beside the service binary (so systemd's process is the service
// itself, and SIGTERM is its STOP). The outcome goes to `report`; that
// start at boot is not available here is reported once. A unit that
// cannot be set up never fails the creation. Without an installer (tests,
// the tool) no unit is made.
//
// Threading: every operation may be called from any thread, except
// StartServiceCtrlDispatcher (main thread, before other threads exist) and
// ExecServiceInPlace (single-threaded process). dispatcher_mutex_ guards
// dispatcher_.
class LinuxServiceControlLayer final : public ServiceControlLayer {
 public:
  explicit LinuxServiceControlLayer(
      std::filesystem::path product_folder, HostRoot proc_root = HostRoot(),
      std::unique_ptr<const SystemdUnitInstaller> boot_start = nullptr,
      SystemdUnitReport report = {});
  ~LinuxServiceControlLayer() override;

  std::uint32_t OpenSCManager(std::uint32_t access, ManagerHandle& manager) override;
  std::uint32_t CreateService(const ManagerHandle& manager, const ServiceConfig& config,
                              std::uint32_t access, ServiceHandle& service) override;
  std::uint32_t OpenService(const ManagerHandle& manager, std::string_view name,
                            std::uint32_t access, ServiceHandle& service) override;
  std::uint32_t ChangeServiceDescription(const ServiceHandle& service,
                                         std::string_view description) override;
  std::uint32_t QueryServiceStatusEx(const ServiceHandle& service,
                                     ServiceStatusProcess& status) override;
  std::uint32_t StartService(const ServiceHandle& service) override;
  std::uint32_t ControlService(const ServiceHandle& service, std::uint32_t control,
                               ServiceStatus& status) override;
  std::uint32_t TerminateServiceProcess(const ServiceHandle& service,
                                        std::uint32_t process_id) override;
  std::uint32_t StartServiceCtrlDispatcher(std::string_view service_name,
                                           ServiceMainFunction service_main) override;
  std::uint32_t RegisterServiceCtrlHandler(std::string_view service_name, ControlHandler handler,
                                           StatusHandle& handle) override;
  std::uint32_t SetServiceStatus(const StatusHandle& handle, const ServiceStatus& status) override;

  // Runs the service in the foreground in place of this process: refuses
  // with 1056 while it runs, records START_PENDING with this process's pid,
  // start time and a token, and execve's the binary with the two variables
  // set (the pid stays, so the caller's terminal sees its exit status).
  // Returns only on failure.
  std::uint32_t ExecServiceInPlace(const ServiceHandle& service);

  const std::filesystem::path& scm_folder() const { return scm_folder_; }
  std::filesystem::path StatusRecordPath(std::string_view name) const;
  std::filesystem::path ServiceRecordPath(std::string_view name) const;

  // Names are file names: 1 to 256 of A-Z a-z 0-9 "_" "-" ".", not
  // starting with ".".
  static bool IsValidServiceName(std::string_view name);

 private:
  std::optional<ServiceConfig> ReadServiceRecord(std::string_view name) const;
  std::optional<ServiceStatusRecord> ReadStatusRecord(std::string_view name) const;
  // The status as readers see it (dead pid: STOPPED, 1067); STOPPED when
  // there is no record.
  ServiceStatusProcess EffectiveStatus(const std::optional<ServiceStatusRecord>& record) const;
  // True while the record's process runs: same boot, pid and start time.
  bool IsRecordedProcessAlive(const ServiceStatusRecord& record) const;
  // Takes the service's lock; an invalid descriptor when that failed.
  UniqueFd LockService(std::string_view name) const;
  // The binary of a record when it is a runnable regular file.
  std::uint32_t CheckBinary(const ServiceConfig& config) const;
  // The checks of a launch, made under the service's lock (kept in `lock`):
  // the record exists (`config`), its binary can run, the service is not
  // running.
  std::uint32_t PrepareLaunch(const ServiceHandle& service, UniqueFd& lock,
                              std::optional<ServiceConfig>& config) const;
  // The launch of a record's binary with the two variables set.
  LaunchPlan LaunchPlanFor(const ServiceConfig& config, const std::string& token) const;
  // The boot unit of a newly created automatic-start service.
  void SetUpBootStart(const ServiceConfig& config);

  const std::filesystem::path product_folder_;
  const std::filesystem::path scm_folder_;
  const HostRoot proc_root_;
  const std::unique_ptr<const SystemdUnitInstaller> boot_start_;
  const SystemdUnitReport report_;
  std::atomic<bool> unavailable_reported_{false};

  std::mutex dispatcher_mutex_;
  std::unique_ptr<ServiceDispatcher> dispatcher_;  // guarded by dispatcher_mutex_
};

}  // namespace kestrune::platform
