/*
 * Runs the service and its command tool for end-to-end tests inside a private temporary data root,
 * and watches them from outside. The constructor makes the test process a child subreaper and
 * seeds the configuration. Environment builds the variables that RunFromShell, Sc and
 * StartForeground each launch with. The Wait methods poll the service's status record, its log
 * files, kestrune.conf and /proc until a condition holds or a deadline passes. Teardown kills and
 * reaps whatever the status record and foreground_ still name, then fails the test for each
 * sanitizer report and each unexpected crash file.
 */
#include "tests/e2e/service_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Core/platform/service/linux_service_control_layer.h"
#include "tests/Core/platform/process/reap_child.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/http_client.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr auto kPoll = milliseconds(20);
// Bound on each WaitForExit call during teardown: a leftover service that has not exited 20 s
// after SIGTERM is then sent SIGKILL.
constexpr auto kLeftoverStopTimeout = std::chrono::seconds(20);
// Once every thread of a process is exiting, the kernel still frees its
// memory before the process can be reaped. For a sanitized service on a
// loaded machine that was seen to take over 60 s, and now and then over
// 180 s, the last thread runnable in exit_mmap the whole time but given no
// processor time: the service runs in a session of its own, and with the
// kernel's per-session group scheduling that session's group went
// unscheduled beside busy loops of another session (with that scheduling
// switched off, 30 of 30 such ends were prompt). The service's own part is
// over by then.
constexpr auto kTeardownLimit = std::chrono::seconds(180);

// The pid > 0 guard matters, because kill with pid 0 targets the whole process group and with -1
// every process we may signal. With it, an empty status record (pid 0) counts as not alive.
// kill(pid, 0) also succeeds for an exited child that is not yet reaped.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace

ServiceRunner::ServiceRunner(ServiceRunnerOptions options) : options_(std::move(options)) {
  if (options_.bin_dir.empty()) options_.bin_dir = testing::BinaryDir() / "bin";
  // The double-forked service and its companion become our children.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    // Without the flag the daemonized service would be reparented past the test process and
    // WaitForExit could not reap it, so construction fails instead.
    throw std::runtime_error("PR_SET_CHILD_SUBREAPER failed");
  }
  fs::create_directories(UnitDir());
  // With seed_info off no kestrune.conf is written and the service starts from its defaults;
  // extra_config lines follow the LOG_LEVEL line.
  if (options_.seed_info) {
    testing::WriteFile(Product() / "config" / "kestrune.conf",
                       "LOG_LEVEL=INFO\n" + options_.extra_config);
  }
}

ServiceRunner::~ServiceRunner() {
  // Stopping comes first, because sanitizer reports are written as the service exits; scanning
  // before it has ended could miss them.
  StopLeftover();
  for (const auto& report : SanitizerReports()) {
    ADD_FAILURE() << "sanitizer report " << report << ":\n" << testing::ReadFile(report);
  }
  // Every entry in crash-dumps fails the test, each one printing kestrune_crash.log. A missing
  // folder sets ec, and the loop then does nothing.
  if (!options_.expect_crash_files) {
    std::error_code ec;
    for (fs::directory_iterator it(Product() / "crash-dumps", ec), end; !ec && it != end;
         it.increment(ec)) {
      ADD_FAILURE() << "unexpected crash file " << it->path() << ":\n"
                    << testing::ReadFile(Product() / "crash-dumps" / "kestrune_crash.log");
    }
  }
}

void ServiceRunner::StopLeftover() {
  // Only the pid from the status record is signalled, so a process that merely shares the
  // service's name is never touched.
  const pid_t pid = ServicePid();
  if (Alive(pid)) {
    ::kill(pid, SIGTERM);
    // WaitForExit returns nothing on time-out, and only then is SIGKILL sent.
    if (!WaitForExit(pid, kLeftoverStopTimeout)) {
      ::kill(pid, SIGKILL);
      WaitForExit(pid, kLeftoverStopTimeout);
    }
  }
  // Foreground children are killed outright and reaped even if already dead, so none stays a
  // zombie of the test process.
  for (const pid_t child : foreground_) {
    if (Alive(child)) ::kill(child, SIGKILL);
    WaitForExit(child, kLeftoverStopTimeout);
  }
}

std::string ServiceRunner::ReadLog(const std::string& category) const {
  return testing::ReadFile(LogFile(category));
}

std::map<std::string, std::optional<std::string>> ServiceRunner::Environment() const {
  // Sanitizers append .<pid> to log_path, which gives the san.<pid> files that SanitizerReports
  // collects.
  const std::string reports = (DataRoot() / "san").string();
  const std::string suppressions = (testing::SourceDir() / "tests" / "sanitizers").string();
  // Names mapped to no value are ones the service should not take over from the test. A test can
  // still set them through extra_environment, whose entries overwrite these.
  std::map<std::string, std::optional<std::string>> environment = {
      {"ProgramData", DataRoot().string()},
      // The crash handlers of the service handle these signals themselves.
      {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                       "handle_abort=0:detect_leaks=1:log_path=" + reports},
      {"LSAN_OPTIONS", "suppressions=" + suppressions + "/lsan.supp"},
      {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:suppressions=" + suppressions +
                            "/ubsan.supp:log_path=" + reports},
      {"KESTRUNE_EVENTLOG_FILE", (DataRoot() / "events.log").string()},
      {"KESTRUNE_SYSTEMD_UNIT_DIR", UnitDir().string()},
      {"DEV_VERBOSE_CONSOLE", std::nullopt},
      {"KESTRUNE_HOST_ROOT", std::nullopt},
      {"KESTRUNE_TEST_WALL_CLOCK_OFFSET_FILE", std::nullopt},
      {"KESTRUNE_ENGINEERING_MODE", std::nullopt},
  };
  for (const auto& [name, value] : options_.extra_environment) environment[name] = value;
  return environment;
}

testing::ProgramResult ServiceRunner::RunFromShell() {
  return testing::RunProgram(options_.bin_dir / "KestruneService", {}, Environment());
}

testing::ProgramResult ServiceRunner::Sc(const std::vector<std::string>& args) {
  return testing::RunProgram(options_.bin_dir / "kestrune-sc", args, Environment());
}

pid_t ServiceRunner::StartForeground() {
  // env_strings and argv_strings own the characters, while envp and argv only point into them, so
  // both must stay alive until posix_spawn returns.
  std::vector<std::string> env_strings = testing::MergedEnvironment(Environment());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string program = (options_.bin_dir / "kestrune-sc").string();
  const std::string output = (DataRoot() / "foreground.out").string();
  std::vector<std::string> argv_strings{program, "run", kServiceName};
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, and stdout and stderr share one file opened O_APPEND, so the output of
  // several starts in one run accumulates in foreground.out.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawn reports failure through its return value rather than errno, hence strerror(rc).
  // The file actions are destroyed on both paths.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  // Recorded so that teardown kills and reaps this child even if the test never stops it.
  foreground_.push_back(pid);
  return pid;
}

platform::ServiceStatusProcess ServiceRunner::Query() const {
  platform::LinuxServiceControlLayer layer(Product());
  platform::ManagerHandle manager;
  platform::ServiceHandle service;
  platform::ServiceStatusProcess status;
  std::error_code ec;
  // With no service record yet, the status is returned as constructed, without opening the
  // manager; a failed open below also leaves it so.
  if (!fs::exists(layer.ServiceRecordPath(kServiceName), ec)) return status;
  if (layer.OpenSCManager(platform::kScManagerConnect, manager) == platform::kErrorSuccess &&
      layer.OpenService(manager, kServiceName, platform::kServiceQueryStatus, service) ==
          platform::kErrorSuccess) {
    layer.QueryServiceStatusEx(service, status);
  }
  return status;
}

bool ServiceRunner::WaitForState(std::uint32_t state, milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Query().status.current_state == state) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

std::optional<int> ServiceRunner::WaitForExit(pid_t pid, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Phase one polls every 5 ms until all of the pid's threads are exiting; on time-out it returns
  // nothing and leaves the child unreaped. Phase two reaps the child, bounded by kTeardownLimit
  // rather than by timeout.
  while (!AllThreadsExiting(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return testing::ReapChild(pid, kTeardownLimit);
}

bool ServiceRunner::WaitForLog(const std::string& category, const std::string& text,
                               milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The log is read before the deadline is checked, so even a zero timeout looks once, and text
    // found by the last poll still counts.
    if (ReadLog(category).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

int ServiceRunner::WaitForHttp(milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The port is written back once the server listens; until then the
    // file may name the default port, where another program can answer, so
    // the port counts only once this service's own process listens on it.
    if (const auto value = ConfigValue("HTTP_PORT")) {
      const int port = std::atoi(value->c_str());
      const pid_t pid = ServicePid();
      if (port > 0 && pid > 0 &&
          ListeningSockets(pid).count("127.0.0.1:" + std::to_string(port)) != 0) {
        const auto answer = HttpRequest(port, "GET", "/health", "", {}, milliseconds(500));
        if (answer && answer->status == 200) return port;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  return 0;
}

fs::path ServiceRunner::ExecutableOf(pid_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  // Any error, such as the process having ended, gives an empty path instead of an exception.
  return ec ? fs::path() : exe;
}

std::vector<pid_t> ServiceRunner::CompanionsOf(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_error);
    // Entries whose exe link cannot be read are skipped, and so are processes running another
    // program.
    if (link_error || exe.filename() != "KestruneLHMService") continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name in the parentheses may itself contain ')' or spaces, so parsing starts
    // after the last ')'. For "1234 (a b) S 1000 ...", the text after ") " is "S 1000 ...", which
    // gives state S and parent 1000.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

std::optional<std::string> ServiceRunner::ConfigValue(const std::string& key) const {
  std::istringstream lines(testing::ReadFile(Product() / "config" / "kestrune.conf"));
  std::string line;
  while (std::getline(lines, line)) {
    // Only a line starting with the key followed by '=' matches, and the first such line wins.
    // HTTP_PORT=8085 gives "8085", while a lookup of HTTP does not match that line.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

std::vector<fs::path> ServiceRunner::SanitizerReports() const {
  std::vector<fs::path> reports;
  std::error_code ec;
  for (fs::directory_iterator it(DataRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("san.", 0) == 0) reports.push_back(it->path());
  }
  return reports;
}

}  // namespace kestrune::e2e
