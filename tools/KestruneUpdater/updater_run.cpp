#include "tools/KestruneUpdater/updater_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "Core/platform/process/captured_run.h"
#include "Core/platform/process/child_process.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/service/linux_service_control_layer.h"
#include "Core/platform/service/service_control_layer.h"
#include "Core/platform/service/service_lookup.h"
#include "Core/platform/trust/sha256.h"
#include "Core/platform/base/unique_fd.h"
#include "Core/service-engine/update/update_path_policy.h"
#include "Core/service-engine/update/update_plan_blob.h"
#include "Core/service-engine/update/update_registry.h"
#include "Core/service-engine/update/update_replacement_journal.h"
#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/logger.h"
#include "tools/KestruneUpdater/started_service_check.h"

namespace kestrune::updater {

namespace {

namespace fs = std::filesystem;
using Kestrune::PlanBlob;
using Kestrune::PlanBlobRecord;
using Kestrune::UpdateManager;

constexpr std::chrono::milliseconds kSystemctlLimit{30000};
// The unit's stop time-out, and time for systemd to kill what is left.
constexpr std::chrono::milliseconds kSystemctlStopLimit =
    platform::kServiceStopWait + std::chrono::seconds(30);

void Log(LogLevel level, const std::string& text) {
  Logger::Instance().Log(LogCategory::service_engine, level, text);
}

// The plan's bytes to end of file, at most kMaxPlanBytes; the descriptor
// is closed either way. 0 or the errno (EFBIG for a plan too large).
int ReadPlanBytes(int fd, std::string& bytes) {
  const platform::UniqueFd owned(fd);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxPlanBytes) return EFBIG;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

bool IsLowerHexDigest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The SHA-256 of the package file, read without following a link at its
// name; nothing when it cannot be read.
std::optional<std::string> PackageDigest(const std::string& package) {
  auto file = platform::OpenRegularFile(fs::path(package));
  if (!file) return std::nullopt;
  return platform::Sha256(file->fd.get(), file->size);
}

// The first reason to refuse the plan, before anything is stopped.
std::optional<std::string> CheckPlan(const PlanBlob& blob, const std::string& service,
                                     const UpdateManager& manager) {
  if (!Kestrune::IsProductServiceName(service)) {
    return "service '" + service + "' is not a service of this product";
  }
  for (const PlanBlobRecord& record : blob.records) {
    const auto component = static_cast<kestrune::update::ComponentName>(record.component);
    const std::string name = Kestrune::ComponentDisplayName(component);
    if (Kestrune::ComponentRegistryValueName(component).empty()) {
      return "component number " + std::to_string(record.component) + " is unknown";
    }
    if (!IsLowerHexDigest(record.digest)) return "component " + name + " has no valid SHA-256";
    if (PackageDigest(record.package) != record.digest) {
      return "SHA-256 mismatch for component " + name + " (" + record.package + ")";
    }
    const fs::path target = Kestrune::ResolveInstallTarget(fs::path(record.target),
                                                           manager.InstallRoot());
    if (!Kestrune::IsInstallTargetAllowed(target, manager.InstallRoot(), manager.DataDir())) {
      return "install target '" + record.target + "' of component " + name +
             " is outside the install root and the data folder";
    }
    for (const auto* names : {&record.stop_services, &record.start_services}) {
      for (const std::string& listed : *names) {
        if (!Kestrune::IsProductServiceName(listed)) {
          return "service '" + listed + "' of component " + name +
                 " is not a service of this product";
        }
      }
    }
  }
  return std::nullopt;
}

class UpdaterRun {
 public:
  UpdaterRun(const UpdaterArguments& arguments, UpdateManager& manager, fs::path systemctl)
      : arguments_(arguments), manager_(manager), systemctl_(std::move(systemctl)) {}

  // Stops, replaces, starts and verifies; only a run whose services stay
  // up records the versions. Whatever fails once the first service is
  // stopped, the installation is put back and the old services started.
  int Run(const PlanBlob& blob) {
    std::string failure = Guarded([&] { return StopAll(blob); });
    if (failure.empty()) failure = Guarded([&] { return ReplaceAll(blob); });
    if (failure.empty()) failure = Guarded([&] { return StartAll(blob); });
    if (failure.empty()) failure = Guarded([&] { return Verify(); });
    if (failure.empty()) failure = Guarded([&] { return Record(blob); });
    if (!failure.empty()) {
      RollBack(failure);
      return kUpdaterFailed;
    }
    const std::string cleanup =
        Thrown([&] { Kestrune::RemoveUpdateSubfolders(manager_.GetUpdatesDir()); });
    if (!cleanup.empty()) Log(LogLevel::ERROR, "Failed to remove the update folders: " + cleanup);
    Log(LogLevel::INFO, "Update finished");
    return kUpdaterFinished;
  }

 private:
  // The step's failure text; an exception is one.
  template <typename Step>
  static std::string Guarded(Step step) {
    try {
      return step();
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  // The text of the exception a step that fails no other way threw; empty
  // when it threw none.
  template <typename Step>
  static std::string Thrown(Step step) {
    return Guarded([&] {
      step();
      return std::string();
    });
  }

  // The service first, then the records' services in order; an empty text
  // when all stopped.
  std::string StopAll(const PlanBlob& blob) {
    std::vector<std::string> names{arguments_.service};
    for (const PlanBlobRecord& record : blob.records) {
      names.insert(names.end(), record.stop_services.begin(), record.stop_services.end());
    }
    for (const std::string& name : names) {
      if (name.empty() || std::find(stopped_.begin(), stopped_.end(), name) != stopped_.end()) {
        continue;
      }
      if (RunsUnderItsUnit(name)) under_unit_.insert(name);
      Log(LogLevel::INFO, "Stopping service " + name);
      // Noted first: one that fails to stop may be half stopped, and is
      // started again with the others.
      stopped_.push_back(name);
      if (!manager_.StopServicesWithProgress({name}, UpdateManager::kServiceLimitMs, "")) {
        return "could not stop service " + name;
      }
    }
    for (const PlanBlobRecord& record : blob.records) {
      if (!record.desktop) continue;
      Log(LogLevel::INFO, "Ending the desktop program");
      manager_.TerminateProcessesByName(Kestrune::kPlanBlobDesktopProgram,
                                        UpdateManager::kDesktopWait);
      break;
    }
    return {};
  }

  // Whether the service's process runs in the control group of its own
  // systemd unit, which must then start it again: a start through the
  // service manager would run it outside the unit.
  bool RunsUnderItsUnit(const std::string& name) {
    platform::ServiceControlLayer& layer = manager_.service_control();
    platform::ManagerHandle scm;
    platform::ServiceHandle service;
    platform::ServiceStatusProcess status;
    if (layer.OpenSCManager(platform::kScManagerConnect, scm) != 0 ||
        layer.OpenService(scm, name, platform::kServiceQueryStatus, service) != 0 ||
        layer.QueryServiceStatusEx(service, status) != 0 || status.process_id == 0) {
      return false;
    }
    const std::vector<std::string> units = manager_.systemd().ServicesOfProcess(status.process_id);
    return std::find(units.begin(), units.end(), name + ".service") != units.end();
  }

  // Each record in turn; the first that cannot be replaced ends the step.
  // A target replaced twice keeps its first backup.
  std::string ReplaceAll(const PlanBlob& blob) {
    for (const PlanBlobRecord& record : blob.records) {
      const fs::path target =
          Kestrune::ResolveInstallTarget(fs::path(record.target), manager_.InstallRoot());
      bool done = false;
      try {
        done = ReplaceOne(record, target);
      } catch (const std::exception& error) {
        Log(LogLevel::ERROR, "Replacing " + target.native() + " failed: " + error.what());
      }
      if (!done) return "could not replace " + target.native();
      Log(LogLevel::INFO, "Replaced " + target.native());
    }
    return {};
  }

  bool ReplaceOne(const PlanBlobRecord& record, const fs::path& target) {
    if (!record.unpack) {
      return manager_.CopyFileWithBackup(fs::path(record.package), target, replaced_);
    }
    fs::create_directories(target.parent_path());
    const fs::path staging = Kestrune::MakeUniqueTempDirectory(target.parent_path());
    const bool done = manager_.ExtractPackage(fs::path(record.package), staging) &&
                      manager_.ReplaceDirectoryWithBackup(staging, target, replaced_);
    std::error_code ignored;
    fs::remove_all(staging, ignored);  // gone already once it stands at the target
    return done;
  }

  // The records' start services once each, in order, then the service
  // unless already started; every one is tried. An empty text when all
  // run.
  std::string StartAll(const PlanBlob& blob) {
    std::vector<std::string> names;
    for (const PlanBlobRecord& record : blob.records) {
      names.insert(names.end(), record.start_services.begin(), record.start_services.end());
    }
    names.push_back(arguments_.service);
    std::string failure;
    for (const std::string& name : names) {
      if (name.empty() || std::find(started_.begin(), started_.end(), name) != started_.end()) {
        continue;
      }
      Log(LogLevel::INFO, "Starting service " + name);
      started_.push_back(name);
      if (!StartOne(name) && failure.empty()) failure = "could not start service " + name;
    }
    return failure;
  }

  // The started services stay up, and the service answers on its port.
  std::string Verify() {
    std::vector<StartedService> services;
    for (const std::string& name : started_) services.push_back(Started(name));
    Log(LogLevel::INFO, "Verifying the started services");
    const auto failure =
        StartedServiceCheck(manager_, systemctl_).Verify(services, arguments_.service);
    return failure ? failure->Text() : std::string();
  }

  StartedService Started(const std::string& name) const {
    return {name, under_unit_.count(name) != 0};
  }

  std::string Record(const PlanBlob& blob) {
    bool written = true;
    for (const PlanBlobRecord& record : blob.records) {
      written = Kestrune::WriteInstalledVersion(
                    manager_.registry(),
                    static_cast<kestrune::update::ComponentName>(record.component),
                    record.version) &&
                written;
    }
    if (!written) return "could not record the installed versions";
    Kestrune::WriteUpdatedAtNow(manager_.registry(), manager_.clock());
    return {};
  }

  // Stops what the run started, puts back what it replaced, starts again
  // the services it stopped and holds them to the update's own check; each
  // step whatever the one before gave (their own failures are logged by
  // them). The last line is "Update rolled back: <failure>" when the old
  // services run and answer, otherwise one line per service that does not.
  void RollBack(const std::string& failure) {
    const std::set<std::string> started_by_run(started_.begin(), started_.end());
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
      const std::string& name = *it;
      Log(LogLevel::INFO, "Stopping service " + name);
      Guarded([&] { return StopOne(name) ? std::string() : std::string("not stopped"); });
    }
    started_.clear();
    replaced_.RestoreAll(manager_.clock());

    StartedServiceCheck check(manager_, systemctl_);
    std::vector<ServiceCheckFailure> down;
    std::vector<StartedService> restarted;
    for (auto it = stopped_.rbegin(); it != stopped_.rend(); ++it) {
      const StartedService service = Started(*it);
      if (auto why = StartAgain(service, started_by_run.count(service.name) != 0, check)) {
        down.push_back({service.name, "", *why});
      } else {
        restarted.push_back(service);
      }
    }
    if (!restarted.empty()) {
      Log(LogLevel::INFO, "Verifying the restarted services");
      std::optional<ServiceCheckFailure> found;
      const std::string error = Thrown([&] { found = check.Verify(restarted, arguments_.service); });
      if (!error.empty()) found = ServiceCheckFailure{arguments_.service, "", error};
      if (found) down.push_back(*found);
    }

    if (down.empty()) {
      Log(LogLevel::ERROR, "Update rolled back: " + failure);
      return;
    }
    for (const ServiceCheckFailure& service : down) {
      Log(LogLevel::ERROR, "Update rolled back, but service " + service.service +
                               " is not running: " + service.why);
    }
  }

  // Starts `service` again once the old files are back; nothing once it
  // was started, otherwise why not. A service this run started may still
  // be held by what is left of the failed update's program: it is started
  // only when nothing is, so that what runs is the restored program.
  std::optional<std::string> StartAgain(const StartedService& service, bool started_by_run,
                                        const StartedServiceCheck& check) {
    if (started_by_run) {
      std::optional<std::string> left;
      const std::string error = Thrown([&] { left = check.ProcessLeft(service); });
      if (!error.empty()) left = error;
      if (left) return "the failed update's program may still hold it (" + *left + ")";
    }
    Log(LogLevel::INFO, "Starting service " + service.name);
    const std::string error = Guarded([&] {
      return StartOne(service.name) ? std::string() : std::string("it could not be started");
    });
    if (!error.empty()) return error;
    return std::nullopt;
  }

  bool StopOne(const std::string& name) {
    // systemd would start a unit's failed service again on its own.
    if (under_unit_.count(name) != 0) return Systemctl("stop", name);
    return manager_.StopServicesWithProgress({name}, UpdateManager::kServiceLimitMs, "");
  }

  bool StartOne(const std::string& name) {
    if (under_unit_.count(name) != 0) return Systemctl("start", name);
    return manager_.StartServicesWithProgress({name}, UpdateManager::kServiceLimitMs, "");
  }

  // "systemctl <verb> <name>.service"; true when it succeeded. A stop may
  // take the unit's whole stop time-out, after which systemd kills what is
  // left of the service; it is waited for, so that nothing of a rejected
  // program is left when the old one starts.
  bool Systemctl(const char* verb, const std::string& name) {
    const std::vector<std::string> argv{systemctl_.native(), verb, name + ".service"};
    platform::CapturedRunLimits limits;
    limits.deadline = std::string_view(verb) == "stop" ? kSystemctlStopLimit : kSystemctlLimit;
    const platform::CapturedRunResult run =
        platform::RunCaptured(systemctl_, argv, platform::EnvironmentWith({}), limits);
    if (run.spawn_error == 0 && !run.timed_out && run.exit_code == 0) return true;
    Log(LogLevel::ERROR, "systemctl " + std::string(verb) + " " + name +
                             ".service failed (exit code " + std::to_string(run.exit_code) + ")");
    return false;
  }

  const UpdaterArguments& arguments_;
  UpdateManager& manager_;
  fs::path systemctl_;
  std::vector<std::string> stopped_;  // in the order they were stopped
  std::vector<std::string> started_;  // in the order they were started
  std::set<std::string> under_unit_;
  Kestrune::ReplacementJournal replaced_;
};

}  // namespace

std::optional<UpdaterArguments> ParseUpdaterArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() != 6 || arguments[0] != "--plan-handle" || arguments[2] != "--log" ||
      arguments[4] != "--service") {
    return std::nullopt;
  }
  UpdaterArguments parsed;
  const std::string& fd_text = arguments[1];
  const auto [end, error] =
      std::from_chars(fd_text.data(), fd_text.data() + fd_text.size(), parsed.plan_fd);
  if (fd_text.empty() || error != std::errc() || end != fd_text.data() + fd_text.size() ||
      parsed.plan_fd < 0) {
    return std::nullopt;
  }
  parsed.log = arguments[3];
  parsed.service = arguments[5];
  if (parsed.log.empty() || parsed.service.empty()) return std::nullopt;
  return parsed;
}

int RunUpdater(const UpdaterArguments& arguments, Kestrune::UpdateManagerServices services) {
  const fs::path systemctl = services.systemctl;
  UpdateManager manager(std::move(services));
  try {
    std::string bytes;
    if (const int error = ReadPlanBytes(arguments.plan_fd, bytes); error != 0) {
      Log(LogLevel::ERROR, "Invalid update plan: descriptor " + std::to_string(arguments.plan_fd) +
                               " not read (" + platform::SystemErrorText(error) + ")");
      return kUpdaterRejected;
    }
    std::string reason;
    const std::optional<PlanBlob> blob = Kestrune::ReadPlanBlob(bytes, &reason);
    if (!blob) {
      Log(LogLevel::ERROR, "Invalid update plan: " + reason);
      return kUpdaterRejected;
    }
    if (blob->updates_folder != manager.GetUpdatesDir().native()) {
      Log(LogLevel::ERROR, "Invalid update plan: its folder '" + blob->updates_folder +
                               "' is not " + manager.GetUpdatesDir().native());
      return kUpdaterRejected;
    }
    Log(LogLevel::INFO, "Update plan read: " + std::to_string(blob->records.size()) +
                            " component(s) for " + arguments.service);
    if (const auto refusal = CheckPlan(*blob, arguments.service, manager)) {
      Log(LogLevel::ERROR, "Update refused: " + *refusal);
      return kUpdaterFailed;
    }
    UpdaterRun run(arguments, manager, systemctl);
    return run.Run(*blob);
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR, std::string("Update failed: ") + error.what());
    return kUpdaterFailed;
  }
}

std::string UpdaterLogFile::Format(std::string_view text, std::string_view line) {
  // The logger's line is "[stamp] [LEVEL] [category] [file:line] text";
  // the updater's log keeps its first two fields.
  std::size_t end = 0;
  for (int field = 0; field < 2 && end != std::string_view::npos; ++field) {
    end = line.find("] ", end);
    if (end != std::string_view::npos) end += 2;
  }
  std::string out(end == std::string_view::npos ? std::string_view() : line.substr(0, end));
  out.append(text);
  out.push_back('\n');
  return out;
}

void UpdaterLogFile::OnLogLine(LogCategory, LogLevel, std::string_view text,
                               std::string_view line) {
  const std::string formatted = Format(text, line);
  std::size_t written = 0;
  while (written < formatted.size()) {
    const ssize_t n = ::write(fd_, formatted.data() + written, formatted.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written loses the line
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace kestrune::updater
