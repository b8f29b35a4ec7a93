/*
 * Implements service-manager calls on Linux with files under <product folder>/scm: services/ holds
 * one config record per service, and run/ holds a status record and a lock file for each.
 * StartService or ExecServiceInPlace writes a START_PENDING record naming the process (pid, start
 * time, boot id) and a one-time token, then runs the binary. The service's
 * StartServiceCtrlDispatcher matches its environment token against that record, clears the token
 * and hands control to a ServiceDispatcher. Queries, stops and terminations trust a record only
 * while its process is alive and the same one, and act through a pidfd. The per-service flock
 * orders these steps across processes.
 */
#include "Core/platform/service/linux_service_control_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/process/process_identity.h"
#include "Core/platform/process/process_watch.h"
#include "Core/platform/base/random_guid.h"

namespace kestrune::platform {
namespace fs = std::filesystem;

namespace {

// Records and lock files are created readable and writable by their owner only.
constexpr unsigned kRecordMode = 0600;
// Size limit passed to ReadTextFile for every record read.
constexpr std::size_t kRecordCap = 64 * 1024;
constexpr std::size_t kMaxServiceNameLength = 256;
constexpr std::size_t kTokenBytes = 16;  // 128 bits
// The wait hint of the START_PENDING record a launch writes.
constexpr std::uint32_t kLaunchWaitHintMs = 2000;

// A folder of the manager's state must be ours and closed to everyone else.
bool IsPrivateFolder(const fs::path& path) {
  // lstat does not follow links, so a symlink in place of the folder fails the directory test.
  // Besides ownership by the effective user and no group or other bits (mode & 077), the folder
  // must be writable and searchable by this process.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0) return false;
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

// Strings of different lengths return at once; otherwise every byte is visited, wherever the first
// difference lies.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// 16 random bytes become 32 lowercase hex digits, high nibble first; if FillRandomBytes fails
// there is no token.
std::optional<std::string> NewToken() {
  std::uint8_t bytes[kTokenBytes];
  if (!FillRandomBytes(bytes, sizeof bytes)) return std::nullopt;
  std::string token;
  for (std::uint8_t byte : bytes) {
    token += "0123456789abcdef"[byte >> 4];
    token += "0123456789abcdef"[byte & 0xf];
  }
  return token;
}

// Reads `name` from the environment and removes it: from environ (so no
// child inherits it) and from the initial environment block (so the
// process's environ file no longer shows it). Only for the main thread
// before other threads exist: environ is not synchronised.
std::optional<std::string> TakeEnvironmentVariable(const char* name) {
  // Only "NAME=" entries match: for name "X", an entry "XY=1" is not taken. The first match gives
  // the value, and every match is gathered to be wiped.
  const std::size_t name_length = std::strlen(name);
  std::optional<std::string> value;
  std::vector<char*> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, name_length) != 0 || (*entry)[name_length] != '=') continue;
    if (!value) value = std::string(*entry + name_length + 1);
    entries.push_back(*entry);
  }
  if (entries.empty()) return std::nullopt;
  ::unsetenv(name);
  // unsetenv has removed every entry of the name from environ; the pointers gathered above still
  // reach the strings that are wiped next.
  const auto block = OwnEnvironmentBlock();
  for (char* entry : entries) {
    const std::size_t length = std::strlen(entry);
    // Strings that setenv placed on the heap belong to the C library.
    if (block && block->Contains(entry) && block->Contains(entry + length)) {
      std::memset(entry, 0, length);
    }
  }
  return value;
}

// Why a process could not be held or signalled, as OpenProcess words it: a
// pid without a process is an invalid parameter there.
std::uint32_t ProcessAccessError(int error) {
  if (error == ESRCH) return kErrorInvalidParameter;
  if (error == EPERM) return kErrorAccessDenied;
  return WindowsErrorFromErrno(error);
}

// Waits until the process behind `pidfd` has ended (the descriptor turns
// readable, zombie or reaped) or `limit` has passed. True when it ended.
bool WaitForServiceProcessEnd(int pidfd, std::chrono::milliseconds limit) {
  // The remaining time is worked out afresh on each pass, so a poll cut short by a signal resumes
  // with what is left, not the full limit. A deadline already past polls with 0, for one last
  // check.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{pidfd, POLLIN, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc > 0) return true;
    // rc == 0 is the timeout; any error other than EINTR also ends the wait as "not ended".
    if (rc == 0 || errno != EINTR) return false;
  }
}

// The record a launch writes before the service has connected; fields not set here keep their
// defaults.
ServiceStatus LaunchStatus() {
  ServiceStatus status;
  status.service_type = kServiceWin32OwnProcess;
  status.current_state = kServiceStartPending;
  status.wait_hint = kLaunchWaitHintMs;
  return status;
}

}  // namespace

// scm_folder_ is built from the member product_folder_, not from the moved-from parameter, so
// product_folder_ must stay declared before scm_folder_.
LinuxServiceControlLayer::LinuxServiceControlLayer(
    fs::path product_folder, HostRoot proc_root,
    std::unique_ptr<const SystemdUnitInstaller> boot_start, SystemdUnitReport report)
    : product_folder_(std::move(product_folder)),
      scm_folder_(product_folder_ / "scm"),
      proc_root_(std::move(proc_root)),
      boot_start_(std::move(boot_start)),
      report_(std::move(report)) {}

LinuxServiceControlLayer::~LinuxServiceControlLayer() = default;

// Only ASCII letters, digits, '_', '-' and '.', at most 256 bytes, and no leading '.'. A name
// therefore never holds '/' and is never "." or "..", so record paths built from it stay in
// scm/services and scm/run. "svc.main" passes; "../x" and ".svc" fail.
bool LinuxServiceControlLayer::IsValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceNameLength || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

fs::path LinuxServiceControlLayer::ServiceRecordPath(std::string_view name) const {
  return scm_folder_ / "services" / (std::string(name) + ".conf");
}

fs::path LinuxServiceControlLayer::StatusRecordPath(std::string_view name) const {
  return scm_folder_ / "run" / (std::string(name) + ".status");
}

std::optional<ServiceConfig> LinuxServiceControlLayer::ReadServiceRecord(
    std::string_view name) const {
  const auto text = ReadTextFile(ServiceRecordPath(name), kRecordCap);
  if (!text) return std::nullopt;
  return ParseServiceRecord(*text);
}

std::optional<ServiceStatusRecord> LinuxServiceControlLayer::ReadStatusRecord(
    std::string_view name) const {
  const auto text = ReadTextFile(StatusRecordPath(name), kRecordCap);
  if (!text) return std::nullopt;
  return ParseStatusRecord(*text);
}

// Without a record the service reads as stopped. A STOPPED record is returned as written, with
// process id 0. A record in any other state whose process is gone, or is not the recorded one,
// reads as STOPPED with kErrorProcessAborted.
ServiceStatusProcess LinuxServiceControlLayer::EffectiveStatus(
    const std::optional<ServiceStatusRecord>& record) const {
  ServiceStatusProcess result;
  result.status.service_type = kServiceWin32OwnProcess;
  result.status.current_state = kServiceStopped;
  if (!record) return result;
  result.status = record->status;
  if (record->status.current_state == kServiceStopped) {
    result.process_id = 0;
    return result;
  }
  if (!IsRecordedProcessAlive(*record)) {
    // The process ended without reporting STOPPED (or the machine was
    // restarted under it).
    result.status.current_state = kServiceStopped;
    result.status.controls_accepted = 0;
    result.status.win32_exit_code = kErrorProcessAborted;
    result.status.service_specific_exit_code = 0;
    result.status.check_point = 0;
    result.status.wait_hint = 0;
    result.process_id = 0;
    return result;
  }
  // The recorded pid reaches the caller only here, after IsRecordedProcessAlive has confirmed it.
  result.process_id = static_cast<std::uint32_t>(record->pid);
  return result;
}

// A different boot id means the record comes from an earlier boot. When the record has no boot id,
// or the current one cannot be read, only the pid and start time decide.
bool LinuxServiceControlLayer::IsRecordedProcessAlive(const ServiceStatusRecord& record) const {
  if (!record.boot_id.empty()) {
    const auto boot_id = ReadBootId(proc_root_);
    if (boot_id && *boot_id != record.boot_id) return false;
  }
  return IsSameLiveProcess(record.pid, record.start_time, proc_root_);
}

// O_NOFOLLOW refuses a symlink in place of the lock file, and O_CLOEXEC keeps the descriptor out
// of launched programs. The blocking LOCK_EX is retried after signals. The lock lasts while the
// returned descriptor stays open; an empty descriptor means no lock.
UniqueFd LinuxServiceControlLayer::LockService(std::string_view name) const {
  const fs::path path = scm_folder_ / "run" / (std::string(name) + ".lock");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kRecordMode));
  if (!fd) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return UniqueFd();
  }
  return fd;
}

// The binary must be an absolute path to a regular file (stat follows links) that this process may
// execute; every failure is reported as file not found.
std::uint32_t LinuxServiceControlLayer::CheckBinary(const ServiceConfig& config) const {
  struct stat st{};
  if (config.binary_path.empty() || config.binary_path.front() != '/' ||
      ::stat(config.binary_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(config.binary_path.c_str(), X_OK) != 0) {
    return kErrorFileNotFound;
  }
  return kErrorSuccess;
}

// Checks shared by StartService and ExecServiceInPlace, in this order: handle, start right, lock,
// config record, binary, current state. The lock is taken before the state is read and handed back
// in `lock`, so a second start waits for it and then finds this launch's START_PENDING record
// instead of STOPPED.
std::uint32_t LinuxServiceControlLayer::PrepareLaunch(const ServiceHandle& service, UniqueFd& lock,
                                                      std::optional<ServiceConfig>& config) const {
  if (!service.IsOpen()) return kErrorInvalidHandle;
  if ((service.access() & kServiceStart) == 0) return kErrorAccessDenied;
  lock = LockService(service.name());
  if (!lock) return kErrorAccessDenied;
  config = ReadServiceRecord(service.name());
  if (!config) return kErrorServiceDoesNotExist;
  if (const std::uint32_t error = CheckBinary(*config); error != kErrorSuccess) return error;
  if (EffectiveStatus(ReadStatusRecord(service.name())).status.current_state != kServiceStopped) {
    return kErrorServiceAlreadyRunning;
  }
  return kErrorSuccess;
}

// argv holds only the binary path; the service learns its name and token from the two environment
// variables, which StartServiceCtrlDispatcher removes again.
LaunchPlan LinuxServiceControlLayer::LaunchPlanFor(const ServiceConfig& config,
                                                   const std::string& token) const {
  LaunchPlan plan;
  plan.program = config.binary_path;
  plan.argv = {config.binary_path};
  std::map<std::string, std::string> overrides{{kScmServiceVariable, config.name},
                                                {kScmTokenVariable, token}};
  // The service starts in the product folder, so a relative data root handed
  // down as it is would name a folder inside itself, one level deeper at every
  // start. Hand down the root this manager resolved instead.
  if (const char* root = std::getenv("ProgramData"); root != nullptr && *root != '\0') {
    // Overridden only when ProgramData is set and non-empty in this process.
    overrides["ProgramData"] = product_folder_.parent_path().string();
  }
  plan.envp = EnvironmentWith(overrides);
  plan.working_directory = product_folder_.string();
  return plan;
}

std::uint32_t LinuxServiceControlLayer::OpenSCManager(std::uint32_t access,
                                                      ManagerHandle& manager) {
  // Each level is created and then checked by itself, so a services or run folder that is shared,
  // or owned by another user, makes the open fail with access denied. The requested access is
  // stored in the handle for later calls to check.
  for (const fs::path& folder : {scm_folder_, scm_folder_ / "services", scm_folder_ / "run"}) {
    std::error_code ec;
    if (!CreateFolders(folder, product_folder_, ec) || !IsPrivateFolder(folder)) {
      return kErrorAccessDenied;
    }
  }
  manager = ManagerHandle(access);
  return kErrorSuccess;
}

std::uint32_t LinuxServiceControlLayer::CreateService(const ManagerHandle& manager,
                                                      const ServiceConfig& config,
                                                      std::uint32_t access,
                                                      ServiceHandle& service) {
  if (!manager.IsOpen()) return kErrorInvalidHandle;
  if ((manager.access() & kScManagerCreateService) == 0) return kErrorAccessDenied;
  if (!IsValidServiceName(config.name)) return kErrorInvalidName;
  // IsRecordValue screens the three texts that go into the record.
  for (const std::string* value : {&config.display_name, &config.description, &config.binary_path}) {
    if (!IsRecordValue(*value)) return kErrorInvalidParameter;
  }
  if (config.binary_path.empty() || config.binary_path.front() != '/') {
    return kErrorInvalidParameter;
  }
  // The record is created exclusively, so a second create of the same name fails with EEXIST
  // rather than overwriting; any other failure reads as access denied.
  const int error =
      CreateFileExclusive(ServiceRecordPath(config.name), SerializeServiceRecord(config), kRecordMode);
  if (error == EEXIST) return kErrorServiceExists;
  if (error != 0) return kErrorAccessDenied;
  // Boot start is best effort: its outcome goes to report_ and never changes this call's result.
  if (config.start_type == kServiceAutoStart) SetUpBootStart(config);
  service = ServiceHandle(config.name, access);
  return kErrorSuccess;
}

// Skipped when no installer was given. The unit runs kServiceToolName from the binary's folder
// with "run <name>".
void LinuxServiceControlLayer::SetUpBootStart(const ServiceConfig& config) {
  if (!boot_start_) return;
  SystemdUnitDefinition unit;
  unit.service_name = config.name;
  unit.description = config.display_name;
  unit.program = fs::path(config.binary_path).parent_path() / kServiceToolName;
  unit.arguments = {"run", config.name};
  unit.stop_timeout = kServiceStopWait;
  const SystemdUnitOutcome outcome = boot_start_->Install(unit);
  // exchange(true) returns the previous flag, so only the first kUnavailable outcome is reported;
  // every other outcome is always reported when report_ is set.
  if (outcome.result == SystemdUnitOutcome::Result::kUnavailable &&
      unavailable_reported_.exchange(true)) {
    return;
  }
  if (report_) report_(outcome);
}

std::uint32_t LinuxServiceControlLayer::OpenService(const ManagerHandle& manager,
                                                    std::string_view name, std::uint32_t access,
                                                    ServiceHandle& service) {
  // The requested access is stored, not checked; each later operation checks its own right against
  // it.
  if (!manager.IsOpen()) return kErrorInvalidHandle;
  if (!IsValidServiceName(name)) return kErrorInvalidName;
  struct stat st{};
  // Only existence is checked: ENOENT means no such service, and any other stat failure means
  // access denied.
  if (::stat(ServiceRecordPath(name).c_str(), &st) != 0) {
    return errno == ENOENT ? kErrorServiceDoesNotExist : kErrorAccessDenied;
  }
  service = ServiceHandle(std::string(name), access);
  return kErrorSuccess;
}

std::uint32_t LinuxServiceControlLayer::ChangeServiceDescription(const ServiceHandle& service,
                                                                 std::string_view description) {
  if (!service.IsOpen()) return kErrorInvalidHandle;
  if ((service.access() & kServiceChangeConfig) == 0) return kErrorAccessDenied;
  if (!IsRecordValue(description)) return kErrorInvalidParameter;
  // The whole record is read, changed and replaced atomically, so a reader never sees half a
  // record.
  auto config = ReadServiceRecord(service.name());
  if (!config) return kErrorServiceDoesNotExist;
  config->description = std::string(description);
  if (ReplaceFileAtomically(ServiceRecordPath(service.name()), SerializeServiceRecord(*config),
                            kRecordMode) != 0) {
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

std::uint32_t LinuxServiceControlLayer::QueryServiceStatusEx(const ServiceHandle& service,
                                                             ServiceStatusProcess& status) {
  if (!service.IsOpen()) return kErrorInvalidHandle;
  if ((service.access() & kServiceQueryStatus) == 0) return kErrorAccessDenied;
  status = EffectiveStatus(ReadStatusRecord(service.name()));
  return kErrorSuccess;
}

std::uint32_t LinuxServiceControlLayer::StartService(const ServiceHandle& service) {
  UniqueFd lock;
  std::optional<ServiceConfig> config;
  // `lock` stays held until this function returns.
  if (const std::uint32_t error = PrepareLaunch(service, lock, config)) return error;
  const auto token = NewToken();
  if (!token) return kErrorGenFailure;

  const fs::path status_path = StatusRecordPath(service.name());
  // The callback receives the launched pid and records it with the start time read through
  // proc_root_, the token and the boot id. The child's dispatcher check takes the same lock, so it
  // cannot read the record before this write is done and StartService has returned.
  const int error = LaunchDetached(LaunchPlanFor(*config, *token), [&](int pid) {
    const auto identity = ReadProcessIdentity(pid, proc_root_);
    if (!identity) return false;
    const ServiceStatusRecord record{LaunchStatus(), pid, identity->start_time, *token,
                                     ReadBootId(proc_root_).value_or("")};
    return ReplaceFileAtomically(status_path, SerializeStatusRecord(record), kRecordMode) == 0;
  });
  if (error == ECANCELED) return kErrorAccessDenied;
  if (error != 0) return kErrorServiceNoThread;
  return kErrorSuccess;
}

std::uint32_t LinuxServiceControlLayer::ControlService(const ServiceHandle& service,
                                                       std::uint32_t control,
                                                       ServiceStatus& status) {
  if (!service.IsOpen()) return kErrorInvalidHandle;
  // STOP is the only control this layer delivers.
  if (control != kServiceControlStop) return kErrorInvalidServiceControl;
  if ((service.access() & kServiceStop) == 0) return kErrorAccessDenied;
  const UniqueFd lock = LockService(service.name());
  if (!lock) return kErrorAccessDenied;
  const auto record = ReadStatusRecord(service.name());
  // A state other than STOPPED means EffectiveStatus had a record, which is why `record` is
  // dereferenced below.
  const ServiceStatusProcess current = EffectiveStatus(record);
  if (current.status.current_state == kServiceStopped) return kErrorServiceNotActive;
  // controls_accepted comes from the record the service last wrote, so a service that has not
  // reported accepting stop cannot be stopped.
  if ((current.status.controls_accepted & kServiceAcceptStop) == 0) {
    return kErrorServiceCannotAcceptCtrl;
  }
  // Hold the process through a pidfd, then make sure it is still the one
  // the record names before signalling it.
  const ProcessWatch watch = WatchProcess(record->pid);
  // The identity is checked after the pidfd is opened, so the descriptor is known to hold the
  // recorded process; checked before, the pid could have been reused in between.
  if (!watch.pidfd || !IsRecordedProcessAlive(*record)) {
    return kErrorServiceNotActive;
  }
  // SIGTERM only asks the service to stop; this call does not wait for it.
  if (::syscall(SYS_pidfd_send_signal, watch.pidfd.get(), SIGTERM, nullptr, 0) != 0) {
    return errno == ESRCH ? kErrorServiceNotActive : kErrorAccessDenied;
  }
  // The status returned is the one read before the signal.
  status = current.status;
  return kErrorSuccess;
}

std::uint32_t LinuxServiceControlLayer::TerminateServiceProcess(const ServiceHandle& service,
                                                                std::uint32_t process_id) {
  if (!service.IsOpen()) return kErrorInvalidHandle;
  if ((service.access() & kServiceStop) == 0) return kErrorAccessDenied;
  const UniqueFd lock = LockService(service.name());
  if (!lock) return kErrorAccessDenied;
  // Only the process the caller saw may be ended: a record rewritten since
  // (the service stopped, or was started again) names nothing of it.
  const auto record = ReadStatusRecord(service.name());
  // A stopped record, a pid of 0 or less, or a pid other than the one the caller saw all give
  // invalid parameter.
  if (!record || record->status.current_state == kServiceStopped || record->pid <= 0 ||
      static_cast<std::uint32_t>(record->pid) != process_id) {
    return kErrorInvalidParameter;
  }
  // Held through a pidfd, then confirmed as the recorded process (boot and
  // start time): a pid that was reused names another process, which lives.
  const ProcessWatch watch = WatchProcess(record->pid);
  if (!watch.pidfd) return ProcessAccessError(watch.error);
  if (!IsRecordedProcessAlive(*record)) return kErrorInvalidParameter;
  // ESRCH here means it ended after the check: the wait sees it at once.
  if (const int error = KillThroughPidfd(watch.pidfd.get()); error != 0 && error != ESRCH) {
    return ProcessAccessError(error);
  }
  // The lock stays held during the wait, so no start or stop of this service runs until the
  // process has ended or kServiceProcessEndWait has passed.
  return WaitForServiceProcessEnd(watch.pidfd.get(), kServiceProcessEndWait) ? kErrorSuccess
                                                                              : kErrorWaitTimeout;
}

// Runs inside the launched service process, in this order: take both variables out of the
// environment, block stop signals, check pid, start time and token against the status record under
// the lock, clear the token, then create and run the dispatcher.
std::uint32_t LinuxServiceControlLayer::StartServiceCtrlDispatcher(
    std::string_view service_name, ServiceMainFunction service_main) {
  // Both variables leave the environment whatever happens next, so that no
  // child process ever inherits them.
  const auto launched_name = TakeEnvironmentVariable(kScmServiceVariable);
  const auto token = TakeEnvironmentVariable(kScmTokenVariable);
  // The name from the environment must equal the name the program asks for, so a process launched
  // for one service cannot connect as another.
  if (!launched_name || !token || token->empty() || *launched_name != service_name ||
      !IsValidServiceName(service_name) || !service_main) {
    return kErrorFailedServiceControllerConnect;
  }
  const int pid = static_cast<int>(::getpid());
  std::uint64_t start_time = 0;
  // The consumed token tells the controller that a stop may be sent; from
  // that moment a stop signal must be held for the handler, so the signals
  // are blocked first (a failed connection restores the mask).
  sigset_t previous_mask;
  // On success the signals stay blocked for the dispatcher; only the failure paths restore the
  // previous mask, through fail_connect.
  if (!ServiceDispatcher::BlockStopSignals(previous_mask)) return kErrorServiceNoThread;
  const auto fail_connect = [&previous_mask] {
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    return kErrorFailedServiceControllerConnect;
  };
  {
    const UniqueFd lock = LockService(service_name);
    auto record = ReadStatusRecord(service_name);
    const auto own_start = OwnStartTime();
    // The pid and start time show that this is the very process the launch recorded, and the token
    // shows it came from that launch. Any missing piece fails the connection.
    if (!lock || !record || !own_start || record->pid != pid ||
        record->start_time != *own_start || !ConstantTimeEquals(*token, record->token)) {
      return fail_connect();
    }
    // Used once: the record keeps no token from here on.
    record->token.clear();
    // If this rewrite fails, the token stays in the record and the connection fails.
    if (ReplaceFileAtomically(StatusRecordPath(service_name), SerializeStatusRecord(*record),
                              kRecordMode) != 0) {
      return fail_connect();
    }
    // The lock is released at the end of this block, before Run, so stop and terminate calls can
    // take it while the service runs.
    start_time = *own_start;
  }
  ServiceDispatcher* dispatcher = nullptr;
  {
    // The dispatcher is created under dispatcher_mutex_ but run outside it, because Run blocks
    // while the service runs and RegisterServiceCtrlHandler and SetServiceStatus take the same
    // mutex.
    std::lock_guard lock(dispatcher_mutex_);
    dispatcher_ = std::make_unique<ServiceDispatcher>(
        std::string(service_name), StatusRecordPath(service_name), pid, start_time,
        ReadBootId(proc_root_).value_or(""));
    dispatcher = dispatcher_.get();
  }
  return dispatcher->Run(service_main);
}

std::uint32_t LinuxServiceControlLayer::RegisterServiceCtrlHandler(std::string_view service_name,
                                                                   ControlHandler handler,
                                                                   StatusHandle& handle) {
  std::lock_guard lock(dispatcher_mutex_);
  // A dispatcher exists only after StartServiceCtrlDispatcher has created one in this process.
  if (!dispatcher_) return kErrorServiceNotInExe;
  return dispatcher_->RegisterHandler(service_name, std::move(handler), handle);
}

std::uint32_t LinuxServiceControlLayer::SetServiceStatus(const StatusHandle& handle,
                                                         const ServiceStatus& status) {
  ServiceDispatcher* dispatcher = nullptr;
  {
    std::lock_guard lock(dispatcher_mutex_);
    dispatcher = dispatcher_.get();
  }
  // The dispatcher lives as long as this layer once created; the mutex only
  // guards its creation.
  if (dispatcher == nullptr) return kErrorInvalidHandle;
  return dispatcher->SetStatus(handle, status);
}

// Like StartService, but the calling process becomes the service. The record names this process's
// own pid and start time, which exec keeps, so the dispatcher check in the new program finds them.
std::uint32_t LinuxServiceControlLayer::ExecServiceInPlace(const ServiceHandle& service) {
  UniqueFd lock;
  std::optional<ServiceConfig> config;
  if (const std::uint32_t error = PrepareLaunch(service, lock, config)) return error;
  const auto token = NewToken();
  const auto own_start = OwnStartTime();
  if (!token || !own_start) return kErrorGenFailure;
  const ServiceStatusRecord record{LaunchStatus(), static_cast<int>(::getpid()), *own_start, *token,
                                   ReadBootId(proc_root_).value_or("")};
  // Written before exec, while the lock is still held.
  if (ReplaceFileAtomically(StatusRecordPath(service.name()), SerializeStatusRecord(record),
                            kRecordMode) != 0) {
    return kErrorAccessDenied;
  }
  // The lock descriptor is close-on-exec: the service gets the lock back
  // for its own dispatcher check.
  const int error = ExecInPlace(LaunchPlanFor(*config, *token));
  // ENOENT from ExecInPlace maps to file not found, and any other result to access denied.
  return error == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
}

}  // namespace kestrune::platform
