// KestruneUpdater: carries out an update plan the service cannot carry out
// itself, because it replaces the service's own binary or its companion's.
//
//   KestruneUpdater --plan-handle <fd> --log <path> --service <name>
//
// The plan is read from descriptor <fd> to its end; lines go to <path>.
// Exit codes: 0 done, 1 refused or failed (see the log), 2 bad arguments,
// log or plan (nothing touched).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "tools/KestruneUpdater/updater_run.h"

namespace {

// The whole run may take this long; a stuck service wait or transfer ends
// the program instead of leaving it behind. The longest run that is not
// stuck fails its check at the end and rolls back, with two services
// (this one and a record's): stopping each (60 s and 5 s to end its
// process), ending the desktop program (15 s), starting each (60 s), the
// check (60 s and a last request), then stopping each again (as long),
// starting each again and the same check of the old ones: about 700 s,
// and the limit leaves time for the files.
constexpr unsigned kOverallLimitSeconds = 900;

int g_log_fd = -1;

void OnOverallLimit(int) {
  static constexpr char kLine[] = "Update failed: the updater ran out of time\n";
  if (g_log_fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(g_log_fd, kLine, sizeof kLine - 1);
  }
  ::_exit(kestrune::updater::kUpdaterFailed);
}

// The service hands over descriptors 0 to 3 only; anything else inherited
// (a run by hand) is closed, the plan's descriptor excepted.
void CloseInheritedDescriptors(int plan_fd) {
  if (plan_fd <= 3) {
    ::close_range(4, ~0U, 0);
    return;
  }
  ::close_range(4, static_cast<unsigned>(plan_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(plan_fd) + 1, ~0U, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = kestrune::updater::ParseUpdaterArguments(arguments);
  if (!parsed) return kestrune::updater::kUpdaterRejected;
  CloseInheritedDescriptors(parsed->plan_fd);

  std::error_code ignored;
  std::filesystem::create_directories(parsed->log.parent_path(), ignored);
  g_log_fd = ::open(parsed->log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (g_log_fd < 0) return kestrune::updater::kUpdaterRejected;

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnOverallLimit;
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(kOverallLimitSeconds);
  // A service or helper that ends while we write to it must not end us.
  ::signal(SIGPIPE, SIG_IGN);

  // Lines go to the updater's log only, never to the service's files.
  Logger& logger = Logger::Instance();
  logger.SetFileLoggingEnabled(false);
  kestrune::updater::UpdaterLogFile log_file(g_log_fd);
  logger.AttachSink(&log_file);
  logger.Log(LogCategory::service_engine, LogLevel::INFO,
             "KestruneUpdater started (pid " + std::to_string(::getpid()) + ")");
  // Default-constructed as a whole: built member by member from "{}", GCC
  // cannot tell that the unwinding of a later member finds the earlier ones
  // constructed, and warns that their destructors read unset strings.
  Kestrune::UpdateManagerServices services;
  const int code = kestrune::updater::RunUpdater(*parsed, std::move(services));
  logger.DetachSink(&log_file);
  return code;
}
