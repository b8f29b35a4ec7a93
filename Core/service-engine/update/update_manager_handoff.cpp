#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/process/pipe_write.h"
#include "Core/platform/service/service_lookup.h"
#include "Core/platform/base/unique_fd.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan_blob.h"
#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

namespace {

namespace fs = std::filesystem;
using kestrune::platform::UniqueFd;

constexpr const char* kUpdaterProgram = "KestruneUpdater";
constexpr const char* kServiceUnit = "KestruneService.service";
// The updater finds its plan on this descriptor (SpawnRequest::inherited_fd).
constexpr const char* kPlanHandle = "3";
// A reader that takes nothing for this long is given up.
constexpr int kPlanWriteStallMs = 30000;

void LogHandoff(LogLevel level, const std::string& text) {
  Logger::Instance().Log(LogCategory::service_engine, level, text);
}

// The pipe's ends: the read end above the standard and inherited numbers,
// so that its copy onto the child's 3 is never a no-op; the write end
// non-blocking, so that a reader that stalls cannot hold this thread
// beyond the stall limit. Both close-on-exec. 0 or the errno.
int OpenPlanPipe(UniqueFd& read_end, UniqueFd& write_end, int pipe_size) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  UniqueFd low_read(ends[0]);
  write_end.reset(ends[1]);
  // Only the write end is non-blocking; the updater reads plainly.
  const int flags = ::fcntl(low_read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(low_read.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  read_end.reset(::fcntl(low_read.get(), F_DUPFD_CLOEXEC, 10));
  if (!read_end) return errno;
  if (pipe_size > 0 && ::fcntl(write_end.get(), F_SETPIPE_SZ, pipe_size) < 0) return errno;
  return 0;
}

// Writes the whole blob, waiting for room while the reader makes progress.
// 0, or the errno (EPIPE: the reader went; ETIMEDOUT: it stalled).
int WritePlanToPipe(int fd, std::string_view blob) {
  std::size_t written = 0;
  while (written < blob.size()) {
    const ssize_t n =
        kestrune::platform::WriteWithoutSigpipe(fd, blob.data() + written, blob.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return EIO;
    if (errno != EAGAIN) return errno;
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, kPlanWriteStallMs);
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0 && errno != EINTR) return errno;
    // Room, or a reader that went: the next write tells which.
  }
  return 0;
}

std::string UpdaterScopeUnit(const std::function<std::uint64_t()>& next_random) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016" PRIx64,
                next_random());
  return std::string("--unit=kestrune-updater-") + digits;
}

}  // namespace

UpdateResult UpdateManager::DelegateToUpdater(const UpdatePlan& /*plan*/,
                                              const std::vector<ComponentUpdate>& remaining,
                                              UpdateResult result) {
  // Every failure ends the run: the user interface waits for a terminal
  // event, and the service learns nothing from the updater afterwards.
  const auto fail = [&](std::string message) {
    result.success = false;
    result.message = std::move(message);
    Publish(UpdateStage::Failed, result.message, "", 0.0, true);
    return std::move(result);
  };
  try {
    const fs::path install_root = InstallRoot();
    const fs::path updates = GetUpdatesDir();
    PlanBlob blob;
    blob.updates_folder = updates.native();
    std::error_code ignored;
    fs::create_directories(updates, ignored);

    for (const ComponentUpdate& entry : remaining) {
      const std::string label = ComponentLabel(entry.component);
      fs::path package;
      const PackageFetch fetched = FetchPackage(entry.component, package);
      if (fetched == PackageFetch::kOversized) return fail("Package size mismatch");  // logged
      if (fetched != PackageFetch::kFetched) {
        LogHandoff(LogLevel::ERROR, "Failed to fetch package for " + label);
        return fail("Package fetch failed");
      }
      if (!ValidateSha256(entry.component, package)) {
        LogHandoff(LogLevel::ERROR, "SHA256 mismatch for " + label);
        return fail("SHA256 mismatch");
      }
      Publish(UpdateStage::Preparing, AttachDetail("Package ready", label), label, 0.0, false);
      blob.records.push_back(MakePlanBlobRecord(entry.component, package, install_root));
    }
    const std::string bytes = WritePlanBlob(blob);
    Publish(UpdateStage::Preparing, "Ready to stop services", "", 0.0, false);

    UniqueFd read_end;
    UniqueFd write_end;
    if (OpenPlanPipe(read_end, write_end, plan_pipe_size_) != 0) return fail("Pipe creation failed");

    const fs::path updater = executable_folder_ / kUpdaterProgram;
    const fs::path log = data_folder_ / "log" / "updater.log";
    const std::vector<std::string> updater_argv{updater.native(), "--plan-handle", kPlanHandle,
                                                "--log",          log.native(),    "--service",
                                                "KestruneService"};
    LogHandoff(LogLevel::INFO, "Spawning updater: \"" + updater.native() + "\" --plan-handle " +
                                   kPlanHandle + " --log \"" + log.native() +
                                   "\" --service KestruneService");

    kestrune::platform::SpawnRequest request;
    request.envp = kestrune::platform::EnvironmentWith({});
    request.working_directory = fs::current_path(ignored);
    if (request.working_directory.empty()) request.working_directory = "/";
    request.inherited_fd = read_end.get();
    // Under the boot unit, the unit's stop kills every process left in its
    // control group, the updater too, which is about to stop the service.
    // systemd-run moves itself into a scope of its own and then executes
    // the updater in place, descriptor 3 kept.
    const std::vector<std::string> units =
        systemd_.ServicesOfProcess(static_cast<std::uint32_t>(::getpid()));
    if (std::find(units.begin(), units.end(), kServiceUnit) != units.end()) {
      request.program = systemd_run_;
      request.argv = {systemd_run_.native(), "--scope", "--quiet", "--collect",
                      UpdaterScopeUnit(next_random_), "--"};
      request.argv.insert(request.argv.end(), updater_argv.begin(), updater_argv.end());
    } else {
      request.program = updater;
      request.argv = updater_argv;
    }

    // The updater must be there either way: systemd-run would only fail to
    // execute it after this process had let it go.
    kestrune::platform::ChildProcess child;
    const int spawn_error =
        ::access(updater.c_str(), X_OK) != 0 ? errno : spawn_(request, child);
    if (spawn_error != 0) {
      LogHandoff(LogLevel::ERROR, "Failed to spawn KestruneUpdater.exe");
      return fail("Failed to start updater");
    }
    {
      // Kept to be reaped, and so that no second update starts while it runs.
      std::lock_guard lock(updater_mutex_);
      updater_ = std::move(child);
    }
    // The child holds its own copy; with ours closed, a child that ends
    // makes the write fail at once instead of filling the pipe.
    read_end.reset();

    if (const int error = WritePlanToPipe(write_end.get(), bytes); error != 0) {
      const std::string reason = error == ETIMEDOUT
                                     ? "it read nothing for 30 s"
                                     : kestrune::platform::SystemErrorText(error);
      LogHandoff(LogLevel::ERROR, "Failed to write the update plan to the updater (" + reason + ")");
      return fail("Updater delegation failed");
    }
    // Published while the write end is open: the updater stops this
    // service only after it has read to end of file.
    Publish(UpdateStage::StoppingServices, "Delegated update to helper", "", 0.9, false);
    write_end.reset();
    result.success = true;
    result.message = "Update delegated to helper";
    return result;
  } catch (const std::exception& error) {
    LogHandoff(LogLevel::ERROR, std::string("Exception while delegating to updater: ") + error.what());
    return fail("Updater delegation failed");
  }
}

}  // namespace Kestrune
