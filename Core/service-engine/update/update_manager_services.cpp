#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "Core/platform/base/clock.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/base/manual_reset_event.h"
#include "Core/platform/process/process_termination.h"
#include "Core/platform/service/service_control_layer.h"
#include "Core/platform/base/unique_fd.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_replacement_journal.h"
#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

namespace fs = std::filesystem;
namespace platform = kestrune::platform;

namespace {

// The companion is no service of its own on Linux: the service starts and
// ends it, so a list naming it has nothing to stop or start.
constexpr std::string_view kCompanionServiceName = "KestruneLHMService";

constexpr auto kStartPollInterval = std::chrono::milliseconds(200);
constexpr auto kHeartbeatSpacing = std::chrono::seconds(1);
constexpr auto kHeartbeatLook = std::chrono::milliseconds(200);

void LogServiceLine(LogLevel level, const std::string& text) {
  Logger::Instance().Log(LogCategory::service_engine, level, text);
}

std::string WithCode(const std::string& text, const std::string& name, std::uint32_t code) {
  return text + " " + name + " (" + std::to_string(code) + ")";
}

// What a service wait works with: the manager's layer, its clock, and its
// cancel event, which ends a wait early when the service is stopping.
struct ServiceWait {
  platform::ServiceControlLayer& layer;
  const platform::Clock& clock;
  platform::ManualResetEvent& cancel;
};

// The pause between two status reads while a service stops: its wait hint
// within 100..1000 ms, 200 ms without one.
std::chrono::milliseconds StopPollInterval(std::uint32_t wait_hint) {
  if (wait_hint == 0) return std::chrono::milliseconds(200);
  return std::chrono::milliseconds(std::clamp<std::uint32_t>(wait_hint, 100, 1000));
}

// A service opened for a stop or start, with the status it had then.
struct OpenedUpdateService {
  platform::ServiceHandle handle;
  platform::ServiceStatusProcess status;
};

// Opens the service `name` with `access` and reads its status. Nothing when
// the caller has its answer already, in `result`: true for a service that
// does not exist (logged as WARN "Service {} does not exist; {}" with
// `missing`), false after a logged failure.
std::optional<OpenedUpdateService> OpenUpdateService(const ServiceWait& wait,
                                                     const std::string& name,
                                                     std::uint32_t access,
                                                     std::string_view missing, bool& result) {
  result = false;
  platform::ManagerHandle manager;
  if (const auto code = wait.layer.OpenSCManager(platform::kScManagerConnect, manager)) {
    LogServiceLine(LogLevel::ERROR, WithCode("OpenSCManagerW failed for", name, code));
    return std::nullopt;
  }
  OpenedUpdateService service;
  std::uint32_t code = name == kCompanionServiceName
                           ? platform::kErrorServiceDoesNotExist
                           : wait.layer.OpenService(manager, name, access, service.handle);
  if (code == platform::kErrorServiceDoesNotExist) {
    LogServiceLine(LogLevel::WARN,
                   "Service " + name + " does not exist; " + std::string(missing));
    result = true;
    return std::nullopt;
  }
  if (code != 0) {
    LogServiceLine(LogLevel::ERROR, WithCode("OpenServiceW failed for", name, code));
    return std::nullopt;
  }
  if ((code = wait.layer.QueryServiceStatusEx(service.handle, service.status)) != 0) {
    LogServiceLine(LogLevel::ERROR, WithCode("QueryServiceStatusEx failed for", name, code));
    return std::nullopt;
  }
  return service;
}

// Ends the service's process `process_id`, as a stop that is not obeyed
// must: the layer ends it only while it still is the service's, and waits
// for it to go. True when it was ended (or signalled and not yet gone), or
// is no longer the service's process; false, logged, when it could not be
// touched.
bool TerminateForStop(const ServiceWait& wait, const platform::ServiceHandle& service,
                      const std::string& name, std::uint32_t process_id, const std::string& why) {
  const std::uint32_t code = wait.layer.TerminateServiceProcess(service, process_id);
  if (code == 0 || code == platform::kErrorWaitTimeout) {
    LogServiceLine(LogLevel::WARN, "Service " + name + " " + why + "; terminating PID " +
                                       std::to_string(process_id));
    return true;
  }
  if (code == platform::kErrorInvalidParameter) return true;
  LogServiceLine(LogLevel::ERROR, "Failed to open process " + std::to_string(process_id) +
                                      " for termination (" + std::to_string(code) + ")");
  return false;
}

// True when the service is stopped or does not exist. False also when the
// wait was cancelled; the caller sees the cancel event set.
//
// A service that refuses the stop while it has a process is ended at once,
// as one that does not stop within the limit is at its end, and the stop
// then waits for STOPPED as usual: one still starting takes no controls,
// and a new program that hangs before it ever reports running would
// otherwise hold the service for good.
bool StopServiceInternal(const ServiceWait& wait, const std::string& name, std::uint32_t limit_ms) {
  bool result = false;
  auto opened = OpenUpdateService(wait, name, platform::kServiceStop | platform::kServiceQueryStatus,
                                  "treating as stopped", result);
  if (!opened) return result;
  const platform::ServiceHandle& service = opened->handle;
  platform::ServiceStatusProcess& status = opened->status;
  if (status.status.current_state == platform::kServiceStopped) return true;
  std::uint32_t process_id = status.process_id;
  std::uint32_t wait_hint = status.status.wait_hint;

  platform::ServiceStatus sent;
  std::uint32_t code = wait.layer.ControlService(service, platform::kServiceControlStop, sent);
  if (code == platform::kErrorServiceNotActive) return true;
  if (code != 0) {
    if (process_id == 0) {
      LogServiceLine(LogLevel::ERROR, WithCode("ControlService failed for", name, code));
      return false;
    }
    if (!TerminateForStop(wait, service, name, process_id,
                          "refused the stop (" + std::to_string(code) + ")")) {
      LogServiceLine(LogLevel::ERROR, "Service " + name + " did not stop as requested");
      return false;
    }
  }

  const auto deadline = wait.clock.SteadyNow() + std::chrono::milliseconds(limit_ms);
  while (wait.clock.SteadyNow() < deadline) {
    if (wait.cancel.WaitFor(StopPollInterval(wait_hint), wait.clock)) return false;
    if ((code = wait.layer.QueryServiceStatusEx(service, status)) != 0) {
      LogServiceLine(LogLevel::ERROR,
                     WithCode("QueryServiceStatusEx failed during stop for", name, code));
      return false;
    }
    if (status.status.current_state == platform::kServiceStopped) return true;
    if (status.process_id != 0) process_id = status.process_id;
    wait_hint = status.status.wait_hint;
  }

  if (process_id != 0) {
    if (TerminateForStop(wait, service, name, process_id,
                         "did not stop within " + std::to_string(limit_ms) + " ms") &&
        wait.layer.QueryServiceStatusEx(service, status) == 0 &&
        status.status.current_state == platform::kServiceStopped) {
      return true;
    }
  }
  LogServiceLine(LogLevel::ERROR, "Service " + name + " did not stop as requested");
  return false;
}

// True when the service runs or does not exist. False also when the wait
// was cancelled; the caller sees the cancel event set. A start already
// under way counts only once the service reports RUNNING within the limit:
// a program that hangs before it runs must not pass for a running service.
bool StartServiceInternal(const ServiceWait& wait, const std::string& name,
                          std::uint32_t limit_ms) {
  bool result = false;
  auto opened = OpenUpdateService(wait, name,
                                  platform::kServiceStart | platform::kServiceQueryStatus,
                                  "skipping start", result);
  if (!opened) return result;
  const platform::ServiceHandle& service = opened->handle;
  platform::ServiceStatusProcess& status = opened->status;
  if (status.status.current_state == platform::kServiceRunning) return true;
  std::uint32_t code = wait.layer.StartService(service);
  if (code != 0 && code != platform::kErrorServiceAlreadyRunning) {
    LogServiceLine(LogLevel::ERROR, WithCode("StartServiceW failed for", name, code));
    return false;
  }

  const auto deadline = wait.clock.SteadyNow() + std::chrono::milliseconds(limit_ms);
  while (true) {
    if (wait.clock.SteadyNow() >= deadline) {
      LogServiceLine(LogLevel::ERROR, "Service " + name + " failed to reach RUNNING state");
      return false;
    }
    if (wait.cancel.WaitFor(kStartPollInterval, wait.clock)) return false;
    if ((code = wait.layer.QueryServiceStatusEx(service, status)) != 0) {
      LogServiceLine(LogLevel::ERROR,
                     WithCode("QueryServiceStatusEx failed during start for", name, code));
      return false;
    }
    if (status.status.current_state == platform::kServiceRunning) return true;
  }
}

// Publishes a progress event at least a second apart while one service is
// stopped or started, so that the page sees the update is alive. It looks
// every 200 ms on the manager's steady clock and ends within one look of
// Finish.
class ServiceHeartbeat {
 public:
  ServiceHeartbeat(UpdateManager& manager, UpdateStage stage, std::string message,
                   std::string component_id, double progress)
      : manager_(manager),
        stage_(stage),
        message_(std::move(message)),
        component_id_(std::move(component_id)),
        progress_(progress),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

  ~ServiceHeartbeat() { Finish(); }
  ServiceHeartbeat(const ServiceHeartbeat&) = delete;
  ServiceHeartbeat& operator=(const ServiceHeartbeat&) = delete;

  void Finish() {
    if (!thread_.joinable()) return;
    done_.exchange(true);
    thread_.request_stop();
    {
      std::lock_guard lock(mutex_);
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void Run(const std::stop_token& stop) {
    const platform::Clock& clock = manager_.clock();
    auto last = clock.SteadyNow();
    std::unique_lock lock(mutex_);
    const auto ended = [&] { return stop.stop_requested() || done_.load(); };
    while (!ended()) {
      const auto now = clock.SteadyNow();
      if (now - last >= kHeartbeatSpacing) {
        lock.unlock();
        try {
          manager_.Publish(stage_, message_, component_id_, progress_, false);
        } catch (...) {
          // A listener's failure must not end the update's process; the
          // stop or start goes on.
        }
        lock.lock();
        last = now;
      }
      clock.WaitUntil(wake_, lock, clock.SteadyNow() + kHeartbeatLook, ended);
    }
  }

  UpdateManager& manager_;
  const UpdateStage stage_;
  const std::string message_;
  const std::string component_id_;
  const double progress_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::jthread thread_;  // last: started once the members above exist
};

// Runs `act` on each non-empty name in list order, on this thread, with a
// heartbeat ("<text><name>") beside each. The first failure ends the list:
// the services handled keep their new state, later names are not touched.
template <typename Act>
bool EachServiceWithHeartbeat(UpdateManager& manager, const std::vector<std::string>& names,
                              const std::string& component_id, UpdateStage stage,
                              std::string_view text, double progress, const Act& act) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    ServiceHeartbeat heartbeat(manager, stage, AttachDetail(std::string(text) + name, component_id),
                               component_id, progress);
    const bool done = act(name);
    heartbeat.Finish();
    if (!done) return false;
  }
  return true;
}

// Renames as renameat2 does, or through the manager's stand-in; 0 or the
// errno.
int RenameForReplacement(const UpdateRenameFunction& stand_in, const fs::path& from,
                         const fs::path& to, unsigned flags) {
  if (stand_in) return stand_in(from, to, flags);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
  return errno;
}

// Throws the filesystem error of a failed operation (`what` names it, as
// the standard library's errors do).
[[noreturn]] void ThrowReplaceError(const char* what, const fs::path& first, const fs::path& second,
                                    int error_number) {
  throw fs::filesystem_error(what, first, second,
                             std::error_code(error_number, std::generic_category()));
}

// Something stands at `path` (a dangling link too). Throws "exists" when
// the status cannot be read for another reason than absence.
bool ReplacementPathTaken(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) throw fs::filesystem_error("exists", path, error);
  return true;
}

// The mode a new program file needs to run: executables and scripts get
// 0755, anything else 0644.
mode_t ModeOfNewFile(std::string_view head) {
  const bool program = head.starts_with("\x7f"
                                        "ELF") ||
                       head.starts_with("#!");
  return program ? 0755 : 0644;
}

// Writes the content of `source` to the new file `temporary` with `mode`
// (or the mode the content asks for when none is given), synced to disk
// before it is renamed into place. Returns 0 or the errno; `created` tells
// whether `temporary` was made (and must go on failure).
int WriteReplacementFile(const fs::path& source, const fs::path& temporary,
                         std::optional<mode_t> mode, bool& created) {
  created = false;
  int error_number = 0;
  const auto input = platform::OpenRegularFile(source, error_number);
  if (!input) return error_number;
  std::string block(64 * 1024, '\0');
  platform::UniqueFd output;
  while (true) {
    const ssize_t got = ::read(input->fd.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (!output) {
      const mode_t file_mode = mode.value_or(
          ModeOfNewFile(std::string_view(block.data(), static_cast<std::size_t>(got))));
      output.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          file_mode));
      if (!output) return errno;
      created = true;
      // The umask must not take bits away from a program's mode.
      if (::fchmod(output.get(), file_mode) != 0) return errno;
    }
    if (got == 0) break;
    if (const int error = platform::WriteAll(
            output.get(), std::string_view(block.data(), static_cast<std::size_t>(got)))) {
      return error;
    }
  }
  if (::fsync(output.get()) != 0) return errno;
  if (::close(output.release()) != 0) return errno;
  return 0;
}

}  // namespace

bool UpdateManager::StopServicesWithProgress(const std::vector<std::string>& names,
                                             std::uint32_t limit_ms,
                                             const std::string& component_id) {
  const ServiceWait wait{service_control_, clock_, cancel_};
  return EachServiceWithHeartbeat(*this, names, component_id, UpdateStage::StoppingServices,
                                  "Stopping service ", 0.25, [&](const std::string& name) {
                                    return StopServiceInternal(wait, name, limit_ms);
                                  });
}

bool UpdateManager::StartServicesWithProgress(const std::vector<std::string>& names,
                                              std::uint32_t limit_ms,
                                              const std::string& component_id) {
  const ServiceWait wait{service_control_, clock_, cancel_};
  return EachServiceWithHeartbeat(*this, names, component_id, UpdateStage::RestartingServices,
                                  "Restarting service ", 0.9, [&](const std::string& name) {
                                    return StartServiceInternal(wait, name, limit_ms);
                                  });
}

namespace {

// Puts the content of `source` at the file `target` through a temporary
// file renamed into place; with `take_backup`, the old file is copied to
// "<target>.bak" first. False, logged, when it is not in place.
bool CopyFileIntoPlace(const UpdateRenameFunction& stand_in, const fs::path& source,
                       const fs::path& target, bool take_backup) {
  const auto rename = [&stand_in](const fs::path& from, const fs::path& to, unsigned flags) {
    return RenameForReplacement(stand_in, from, to, flags);
  };
  fs::path temporary = target;
  temporary += ".tmp";
  bool created = false;
  try {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    // The new file keeps the mode of the one it replaces: the package comes
    // from a private cache file, and a replaced program must stay runnable.
    std::optional<mode_t> mode;
    if (fs::exists(target)) {
      mode = static_cast<mode_t>(fs::status(target).permissions() & fs::perms::all);
    }
    if (take_backup && mode) {
      fs::path backup = target;
      backup += ".bak";
      if (ReplacementPathTaken(backup)) {
        std::error_code ignored;
        fs::remove(backup, ignored);
      }
      fs::copy_file(target, backup, fs::copy_options::overwrite_existing);
    }
    // A file left at the temporary name is replaced, never written through.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    if (const int error = WriteReplacementFile(source, temporary, mode, created)) {
      ThrowReplaceError("copy_file", source, temporary, error);
    }
    if (const int error = rename(temporary, target, 0)) {
      ThrowReplaceError("rename", temporary, target, error);
    }
    return true;
  } catch (const std::exception& error) {
    if (created) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
    }
    LogServiceLine(LogLevel::ERROR, std::string("CopyFileWithBackup failed: ") + error.what());
    return false;
  }
}

// Puts the folder `source` at `target`; with `take_backup`, the old folder
// becomes "<target>.bak", otherwise it is removed. False, logged, when the
// new folder does not stand at the target.
bool SwapDirectoryIntoPlace(const UpdateRenameFunction& stand_in, const fs::path& source,
                            const fs::path& target, bool take_backup) {
  const auto rename = [&stand_in](const fs::path& from, const fs::path& to, unsigned flags) {
    return RenameForReplacement(stand_in, from, to, flags);
  };
  try {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    const bool target_exists = ReplacementPathTaken(target);
    // The staged folder comes from a private work folder; it takes the
    // rights of the folder it replaces.
    std::error_code status_error;
    const fs::file_status old_status = fs::status(target, status_error);
    fs::permissions(source, fs::is_directory(old_status) ? old_status.permissions() & fs::perms::all
                                                         : fs::perms(0755));
    if (!target_exists) {
      if (const int error = rename(source, target, 0)) {
        ThrowReplaceError("rename", source, target, error);
      }
      return true;
    }
    fs::path backup = target;
    backup += ".bak";
    if (take_backup && ReplacementPathTaken(backup)) {
      std::error_code ignored;
      fs::remove_all(backup, ignored);
    }
    // One exchange puts the new folder in place, so that readers of the
    // target (the web server serving the page) never find it missing; the
    // old folder, then at the staged name, becomes the backup or goes.
    const int exchange_error = rename(source, target, RENAME_EXCHANGE);
    if (exchange_error == 0) {
      if (!take_backup) {
        std::error_code ignored;
        fs::remove_all(source, ignored);
        return true;
      }
      if (const int error = rename(source, backup, 0)) {
        if (const int back = rename(source, target, RENAME_EXCHANGE)) {
          LogServiceLine(LogLevel::ERROR, "ReplaceDirectoryWithBackup could not put back " +
                                              target.string() + ": " +
                                              platform::SystemErrorText(back));
        }
        ThrowReplaceError("rename", source, backup, error);
      }
      return true;
    }
    if (exchange_error != EINVAL && exchange_error != ENOSYS) {
      ThrowReplaceError("rename", source, target, exchange_error);
    }
    // A file system that cannot exchange: the old folder moves aside first
    // (or goes, when the run's backup exists already).
    std::error_code ignored;
    if (!take_backup) {
      fs::remove_all(target, ignored);
      if (const int error = rename(source, target, 0)) {
        ThrowReplaceError("rename", source, target, error);
      }
      return true;
    }
    if (const int error = rename(target, backup, 0)) {
      ThrowReplaceError("rename", target, backup, error);
    }
    fs::remove_all(target, ignored);
    if (const int error = rename(source, target, 0)) {
      if (const int back = rename(backup, target, 0)) {
        LogServiceLine(LogLevel::ERROR, "ReplaceDirectoryWithBackup could not put back " +
                                            target.string() + ": " +
                                            platform::SystemErrorText(back));
      }
      ThrowReplaceError("rename", source, target, error);
    }
    return true;
  } catch (const std::exception& error) {
    LogServiceLine(LogLevel::ERROR,
                   std::string("ReplaceDirectoryWithBackup failed: ") + error.what());
    return false;
  }
}

// Runs `replace` with whether it is to take the backup (the run's first
// replacement of `target`), and notes a successful one in `journal`.
template <typename Replace>
bool ReplaceWithinRun(ReplacementJournal& journal, const fs::path& target,
                      const Replace& replace) {
  const bool first = !journal.Holds(target);
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(target, ec));
  if (!replace(first)) return false;
  journal.Note(target, existed);
  return true;
}

}  // namespace

bool UpdateManager::CopyFileWithBackup(const fs::path& source, const fs::path& target) const {
  return CopyFileIntoPlace(rename_, source, target, true);
}

bool UpdateManager::ReplaceDirectoryWithBackup(const fs::path& source,
                                               const fs::path& target) const {
  return SwapDirectoryIntoPlace(rename_, source, target, true);
}

bool UpdateManager::CopyFileWithBackup(const fs::path& source, const fs::path& target,
                                       ReplacementJournal& journal) const {
  return ReplaceWithinRun(journal, target, [&](bool take_backup) {
    return CopyFileIntoPlace(rename_, source, target, take_backup);
  });
}

bool UpdateManager::ReplaceDirectoryWithBackup(const fs::path& source, const fs::path& target,
                                               ReplacementJournal& journal) const {
  return ReplaceWithinRun(journal, target, [&](bool take_backup) {
    return SwapDirectoryIntoPlace(rename_, source, target, take_backup);
  });
}

bool UpdateManager::TerminateProcessesByName(std::string_view name,
                                             std::chrono::milliseconds limit) const {
  return platform::EndProcessesByName(name, limit, processes(), clock());
}

}  // namespace Kestrune
