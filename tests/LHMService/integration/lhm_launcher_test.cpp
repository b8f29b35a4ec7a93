// Starting, supervising and stopping real companion processes: the fake
// companion program, copied into a temporary service folder, serving a real
// socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "Core/platform/process/job_objects.h"
#include "LHMService/integration/lhm_process_record.h"
#include "tests/fakes/companion_test_fixture.h"
#include "tests/support/eventually.h"

// Declared so the environment test can count the parent's own entries before and after a start and
// prove the launcher builds the child's environment without touching the parent's.
extern char** environ;

namespace kestrune::hardware::testing {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::ReadFakeRecords;
using kestrune::testing::ReadFile;
using kestrune::testing::Eventually;
using kestrune::testing::WriteFile;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Splits NUL-separated text such as a /proc cmdline or environ file: for "a\0b\0" it takes "a"
// (end 1), then "b" (end 3), then stops at start 4 == size, so a trailing NUL adds no empty part
// and empty text gives an empty vector.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    // When no NUL remains, end is npos and end - start is huge, but substr clamps the count, so
    // the last part runs to the end of the text.
    parts.push_back(text.substr(start, end - start));
    // Without this break, npos + 1 wraps to 0 and the loop would start over from the beginning
    // forever.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Matches whole entries only, so "TMP=/x" does not match "TMP=/x/y".
bool Contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A job layer that fails the chosen step with a Windows error code.
class FailingJobObjects final : public platform::JobObjects {
 public:
  // Zero means the step succeeds; a test sets exactly one of these three to pick the step that
  // fails and the code it reports.
  std::uint32_t create_error = 0;
  std::uint32_t configure_error = 0;
  std::uint32_t assign_error = 0;

  // Reports create_error through the out-parameter and hands back a fresh job only when that code
  // is zero, so a nonzero code always comes with nullptr.
  std::unique_ptr<platform::JobObject> Create(std::uint32_t& error) const override {
    error = create_error;
    return create_error == 0 ? std::make_unique<platform::JobObject>() : nullptr;
  }
  // Configure and Assign ignore their arguments and simply return the chosen code.
  std::uint32_t Configure(platform::JobObject&, std::uint32_t) const override { return configure_error; }
  std::uint32_t Assign(platform::JobObject&, int) const override { return assign_error; }
};

using LauncherTest = CompanionTest;

// With nothing installed, the search must visit its four candidates in the logged order, start
// nothing, and create nothing at D().
TEST_F(LauncherTest, MissingExecutableIsReportedAndNothingStarts) {
  LHMServiceWrapper client(Options(&fast_clock_));
  EXPECT_FALSE(client.Initialize());
  const std::vector<std::string> expected = {
      "INFO LHM service executable not found",
      "INFO Searched in:",
      "INFO   - " + (E() / "LHM" / kProgram).string(),
      "INFO   - " + (E() / kProgram).string(),
      "INFO   - " + (G() / "apps/lhm-service/bin/Debug/net8.0" / kProgram).string(),
      "INFO   - " + (G() / "apps/lhm-service/bin/Release/net8.0" / kProgram).string(),
      "ERROR [LHM Service Error] LibreHardwareMonitor service not found!\n\n"
      "Please ensure KestruneLHMService.exe is located in one of these locations:\n"
      "1. " + (E() / "LHM").string() + "/ (recommended)\n"
      "2. " + E().string() + "/\n\n"
      "Without this service, temperature and advanced sensor data will not be available.",
  };
  EXPECT_EQ(Lines(), expected);
  EXPECT_TRUE(Trace().empty());
  EXPECT_FALSE(fs::exists(D())) << "nothing prepared for a start";
}

// Uses the real clock, since the exit is only noticed by timed exit checks.
TEST_F(LauncherTest, CompanionThatExitsAtOnceIsSeenAtTheNextExitCheck) {
  Install(Candidate1(), {{"exit", "3"}});
  LHMServiceWrapper client(Options());
  const auto started = steady_clock::now();
  EXPECT_FALSE(client.Initialize());
  // Exit checks run at about 0.3 s and 2.3 s; a busy machine may start the
  // companion too late for the first, and the third would come at 4.3 s.
  EXPECT_LT(steady_clock::now() - started, milliseconds(4000));
  const auto lines = Lines();
  // The warning must come right after the exit line; the two ASSERT_NE calls guard the dereference
  // of exited + 1.
  const auto exited = std::find(lines.begin(), lines.end(), "INFO LHM service exited unexpectedly with code: 3");
  ASSERT_NE(exited, lines.end());
  ASSERT_NE(exited + 1, lines.end());
  EXPECT_EQ(*(exited + 1),
            "WARN [LHM] Failed to establish pipe connection to KestruneLHMService after fast retries; "
            "continuing without LHM (PDH-only mode).");
  EXPECT_EQ(CountTrace("kill"), 0) << "an ended program is not killed";
}

// With the fast clock, every tenth attempt logs an exit check, so 200 attempts give the 20 checks
// 0, 10, …, 190, followed by exactly one kill.
TEST_F(LauncherTest, CompanionThatNeverListensIsKilledAfterTwoHundredAttempts) {
  Install(Candidate1(), {{"never_listen", "1"}});
  LHMServiceWrapper client(Options(&fast_clock_));
  EXPECT_FALSE(client.Initialize());

  std::vector<std::string> expected;
  for (int attempt = 0; attempt < 200; attempt += 10) expected.push_back("exit-check " + std::to_string(attempt));
  expected.push_back("kill");
  EXPECT_EQ(Trace(), expected);
  EXPECT_TRUE(Logged("WARN [LHM] Failed to establish pipe connection to KestruneLHMService after fast "
                     "retries; continuing without LHM (PDH-only mode)."));
  EXPECT_FALSE(client.IsConnected());
  // Killing the companion also clears its recorded process id.
  EXPECT_TRUE(RecordedLHMProcessIds().empty());
}

// The real clock is needed: Initialize must keep retrying for more than two seconds before the
// socket appears.
TEST_F(LauncherTest, CompanionThatListensAfterTwoSecondsIsConnected) {
  Install(Candidate1(), {{"listen_after_ms", "2000"}});
  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.GetAllSensors().cpu.size(), 1u);
  ASSERT_EQ(RecordedLHMProcessIds().size(), 1u);
  client.Shutdown();
  EXPECT_TRUE(RecordedLHMProcessIds().empty());
}

TEST_F(LauncherTest, ListenerThatIsNotTheStartedChildIsNeverConnected) {
  // The impostor is started outside the client and, unlike the client's own child, does listen; it
  // ignores shutdown so the client's request cannot end it.
  const fs::path impostor = Temp("other") / kProgram;
  Install(impostor, {{"ignore_shutdown", "1"}});
  platform::ChildProcess running = StartDirectly(impostor);
  Install(Candidate1(), {{"never_listen", "1"}});

  RunningFakeClock clock;
  LHMServiceWrapper client(Options(&clock.clock()));
  EXPECT_FALSE(client.Initialize());
  EXPECT_FALSE(client.IsConnected());
  // Reaching the last exit check shows every attempt reached the impostor and was refused, rather
  // than stopping early.
  EXPECT_EQ(CountTrace("exit-check 190"), 1) << "every attempt was refused";
  // Needed because the impostor ignores shutdown and would otherwise outlive the test.
  Stop(running);
}

TEST_F(LauncherTest, PeerRunningAsAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // The companion switches to another user id before serving, which only root may do.
  Install(Candidate1(), {{"drop_uid", "65534"}});
  RunningFakeClock clock;
  LHMServiceWrapper client(Options(&clock.clock()));
  EXPECT_FALSE(client.Initialize());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(CountTrace("exit-check 190"), 1);
  EXPECT_EQ(CountTrace("kill"), 1);
}

TEST_F(LauncherTest, OversizedReplyIsCutWithoutHarm) {
  // Five small sections, then a battery payload that runs past 65535 bytes.
  std::string reply =
      "CPU:{\"Sensors\":[{\"Name\":\"CPU Total\",\"Type\":\"Load\",\"Value\":5}]}\nGPU:\nMEMORY:\n"
      "STORAGE:\nMOTHERBOARD:\nBATTERY:{\"Sensors\":[{\"Name\":\"";
  reply += std::string(70000 - reply.size() - 4, 'x') + "\"}]}";
  ASSERT_EQ(reply.size(), 70000u);
  WriteFile(Temp("reply"), reply);
  Install(Candidate1(), {{"reply_file", Temp("reply").string()}});

  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  const AllSensorData data = client.GetAllSensors();
  EXPECT_EQ(data.cpu.size(), 1u);
  // The cut battery section fails to parse and is dropped, while the CPU section before it
  // survives and the connection stays up.
  EXPECT_TRUE(data.battery.empty());
  EXPECT_TRUE(client.IsConnected());
  const auto lines = Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // rfind with position 0 is a starts-with test.
    return l.rfind("ERROR Failed to parse sensor JSON: ", 0) == 0;
  }));
}

TEST_F(LauncherTest, OlderInstanceIsAskedToShutDownBeforeTheNewStart) {
  const fs::path older = Temp("older") / kProgram;
  // The older instance records every request it receives, so the test can see what the new start
  // sent it.
  Install(older, {{"record", Temp("older.log").string()}});
  platform::ChildProcess running = StartDirectly(older);
  Install(Candidate1());

  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  const auto records = ReadFakeRecords(Temp("older.log"));
  ASSERT_FALSE(records.empty());
  // SHUTDOWN must be the last request the older instance received.
  EXPECT_EQ(records.back().bytes, "SHUTDOWN\n");
  EXPECT_TRUE(running.WaitForExit(std::chrono::seconds(10)));
  // Exit code 0 means it ended on its own after the request, not by a kill.
  EXPECT_EQ(running.ExitCode(), 0) << "it ended on its own";
  client.Shutdown();
}

TEST_F(LauncherTest, OlderInstanceThatIgnoresShutdownDoesNotBlockTheNewStart) {
  const fs::path older = Temp("older") / kProgram;
  Install(older, {{"ignore_shutdown", "1"}});
  platform::ChildProcess running = StartDirectly(older);
  Install(Candidate1());

  LHMServiceWrapper client(Options());
  const auto started = steady_clock::now();
  ASSERT_TRUE(client.Initialize());
  // 250 ms + 20 polls of 50 ms, then 300 ms before the first attempt.
  EXPECT_LT(steady_clock::now() - started, milliseconds(250 + 20 * 50 + 300 + 1000));
  EXPECT_EQ(client.GetAllSensors().cpu.size(), 1u) << "talking to the new instance";
  // nullopt means the older instance is still running: the start waits a bounded time, then goes
  // on without killing it.
  EXPECT_EQ(running.ExitCode(), std::nullopt) << "the older one is not killed";
  client.Shutdown();
  Stop(running);
}

// Each case corrupts the first candidate differently; both the primary and fallback start attempts
// must log the same code, and the final error text depends on that code.
TEST_F(LauncherTest, StartFailuresReportTheirCodes) {
  struct Case {
    const char* name;
    mode_t mode;
    std::string content;
    std::vector<std::string> expected;
  };
  const std::string path = Candidate1().string();
  const Case cases[] = {
      {"not executable", 0644, "#!/bin/sh\n",
       {"INFO Failed to start LHM service (primary flags): 5",
        "INFO Failed to start LHM service (fallback flags): 5",
        "ERROR [LHM Service Error] Failed to start LibreHardwareMonitor service!\n\n"
        "Access denied - Please run Kestrune as Administrator for full sensor support.\n\n"
        "Without administrator privileges, temperature and voltage sensors will not be available."}},
      {"not a program", 0755, "plain text\n",
       {"INFO Failed to start LHM service (primary flags): 193",
        "INFO Failed to start LHM service (fallback flags): 193",
        "ERROR [LHM Service Error] Failed to start LibreHardwareMonitor service!\n\n"
        "First error: 193\nSecond error: 193\nPath: " + path + "\n\n"
        "Please check that the file is not corrupted and has proper permissions."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Candidate1(), c.content);
    // fs::perms takes the octal mode bits directly, so 0644 drops every execute bit.
    fs::permissions(Candidate1(), fs::perms(c.mode));
    // Clearing the log per case keeps Lines() limited to this case's start.
    log_.Clear();
    LHMServiceWrapper client(Options(&fast_clock_));
    EXPECT_FALSE(client.Initialize());
    EXPECT_EQ(Lines(), c.expected);
  }
}

// Create and configure failures abort the start, while assign failures still start the companion;
// the extra advice line appears only for codes 5 and 50.
TEST_F(LauncherTest, JobFailures) {
  struct Case {
    const char* name;
    std::uint32_t create, configure, assign;
    bool started;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"create", 8, 0, 0, false,
       {"INFO CRITICAL: Failed to create job object: 8",
        "INFO Without job object, LHM service cannot be guaranteed to terminate with parent!"}},
      {"configure", 0, 87, 0, false, {"INFO CRITICAL: Failed to configure job object: 87"}},
      {"assign denied", 0, 0, 5, true,
       {"INFO CRITICAL: Failed to assign LHM service to job object: 5",
        "INFO Job assignment denied; proceeding without job (pipe-coupled shutdown)."}},
      {"assign unsupported", 0, 0, 50, true,
       {"INFO CRITICAL: Failed to assign LHM service to job object: 50",
        "INFO Job objects not supported; proceeding without job (pipe-coupled shutdown)."}},
      {"assign other", 0, 0, 6, true, {"INFO CRITICAL: Failed to assign LHM service to job object: 6"}},
  };
  Install(Candidate1());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingJobObjects jobs;
    jobs.create_error = c.create;
    jobs.configure_error = c.configure;
    jobs.assign_error = c.assign;
    auto options = Options();
    options.job_objects = &jobs;
    log_.Clear();
    LHMServiceWrapper client(std::move(options));
    EXPECT_EQ(client.Initialize(), c.started);
    std::vector<std::string> info;
    // DEBUG lines are dropped so only the INFO lines are compared.
    for (const auto& line : Lines()) {
      if (line.rfind("DEBUG", 0) != 0) info.push_back(line);
    }
    EXPECT_EQ(info, c.expected);
    // Stops any started companion so the next case begins with none running.
    client.Shutdown();
  }
}

TEST_F(LauncherTest, ShutdownSendsShutdownLast) {
  Install(Candidate1(), {{"record", Temp("records").string()}});
  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  client.GetAllSensors();
  client.Shutdown();
  const auto records = ReadFakeRecords(Temp("records"));
  // Exactly two records show Initialize itself sent nothing the companion recorded: BATCH:ALL
  // comes from GetAllSensors and SHUTDOWN from Shutdown.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].bytes, "BATCH:ALL\n");
  EXPECT_EQ(records[1].bytes, "SHUTDOWN\n");
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(RecordedLHMProcessIds().empty());
}

TEST_F(LauncherTest, CompanionIgnoringShutdownIsKilledOnceEvenWhenShutdownRepeats) {
  Install(Candidate1(), {{"ignore_shutdown", "1"}});
  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  const auto started = steady_clock::now();
  client.Shutdown();
  // Shutdown must give up on the ignored request and kill within this bound instead of waiting
  // longer.
  EXPECT_LT(steady_clock::now() - started, milliseconds(100 + 2000));
  EXPECT_TRUE(kestrune::testing::ProcessesRunning(Candidate1()).empty());
  client.Shutdown();
  // The second Shutdown must find nothing left to kill, so the kill count stays at one.
  EXPECT_EQ(CountTrace("kill"), 1);
}

TEST_F(LauncherTest, ShutdownAfterTheCompanionEndedKillsNothingAndForgetsIt) {
  Install(Candidate1(), {{"die_after", "1"}});
  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  const auto recorded = RecordedLHMProcessIds();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(client.GetAllSensors().cpu.size(), 1u);
  // An unreaped child shows the companion has ended but has not yet been waited for; Shutdown must
  // notice this instead of killing a pid that no longer belongs to it.
  ASSERT_TRUE(Eventually([] { return !kestrune::testing::UnreapedChildren().empty(); }, milliseconds(5000)));

  client.Shutdown();
  EXPECT_EQ(CountTrace("kill"), 0);
  EXPECT_TRUE(RecordedLHMProcessIds().empty());
}

TEST_F(LauncherTest, ChildStartsWithItsOwnEnvironmentFolderAndNullDescriptors) {
  Install(Candidate1());
  // Not close-on-exec: a careless start would hand it to the child.
  const int marker = ::open(Temp("marker").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(marker, 0);
  std::size_t environment_size = 0;
  for (char** e = environ; *e != nullptr; ++e) ++environment_size;
  const char* tmp_before = std::getenv("TMP");

  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  ::close(marker);
  const auto ids = RecordedLHMProcessIds();
  ASSERT_EQ(ids.size(), 1u);
  const fs::path proc = "/proc/" + std::to_string(ids[0]);

  // The child's command line is exactly the program path followed by the parent's pid.
  EXPECT_EQ(SplitNul(ReadFile(proc / "cmdline")),
            (std::vector<std::string>{Candidate1().string(), std::to_string(::getpid())}));
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), E());
  const auto child_environment = SplitNul(ReadFile(proc / "environ"));
  const fs::path product = D() / "Kestrune";
  EXPECT_TRUE(Contains(child_environment, "DOTNET_BUNDLE_EXTRACT_BASE_DIR=" + (product / "lhm-cache").string()));
  EXPECT_TRUE(Contains(child_environment, "TMP=" + (product / "temp").string()));
  EXPECT_TRUE(Contains(child_environment, "TEMP=" + (product / "temp").string()));
  EXPECT_TRUE(Contains(child_environment, "ProgramData=" + D().string()));

  // Descriptors 0–2 of the child must all point at /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(fs::read_symlink(proc / "fd" / std::to_string(fd)), "/dev/null") << fd;
  }
  for (const auto& entry : fs::directory_iterator(proc / "fd")) {
    // The error_code overload keeps a descriptor that closes during the scan from throwing.
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(entry.path(), ec), Temp("marker")) << "descriptor inherited";
  }

  std::size_t environment_after = 0;
  for (char** e = environ; *e != nullptr; ++e) ++environment_after;
  EXPECT_EQ(environment_after, environment_size);
  EXPECT_EQ(std::getenv("TMP"), tmp_before);
  EXPECT_EQ(std::getenv("DOTNET_BUNDLE_EXTRACT_BASE_DIR"), nullptr);
  for (const char* folder : {"lhm-cache", "temp"}) {
    struct stat info {};
    ASSERT_EQ(::stat((product / folder).c_str(), &info), 0) << folder;
    // Masking with 07777 keeps the permission and special bits, so exactly 0700 is required.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  client.Shutdown();
}

TEST_F(LauncherTest, UnsafeDataFolderIsLeftOutOfTheChildEnvironment) {
  Install(Candidate1());
  const fs::path temp = D() / "Kestrune" / "temp";
  fs::create_directories(temp);
  // Mode 0777 makes the temp folder writable by anyone.
  fs::permissions(temp, fs::perms(0777));

  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  EXPECT_TRUE(Logged("INFO LHM data folder refused (unsafe owner or permissions): " + temp.string()));
  const auto ids = RecordedLHMProcessIds();
  ASSERT_EQ(ids.size(), 1u);
  const auto child_environment = SplitNul(ReadFile("/proc/" + std::to_string(ids[0]) + "/environ"));
  for (const auto& entry : child_environment) {
    EXPECT_NE(entry.rfind("TMP=", 0), 0u) << entry;
    EXPECT_NE(entry.rfind("TEMP=", 0), 0u) << entry;
  }
  EXPECT_TRUE(Contains(child_environment,
                       "DOTNET_BUNDLE_EXTRACT_BASE_DIR=" + (D() / "Kestrune" / "lhm-cache").string()));
  client.Shutdown();
}

TEST_F(LauncherTest, UnsafePipesFolderStopsTheStart) {
  Install(Candidate1());
  const fs::path pipes = D() / "Kestrune" / "pipes";
  fs::create_directories(pipes);
  // The pipes folder is made readable by others, which must stop the start before anything is
  // launched.
  fs::permissions(pipes, fs::perms(0755));
  LHMServiceWrapper client(Options(&fast_clock_));
  EXPECT_FALSE(client.Initialize());
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  // The refusal must be the last line logged.
  EXPECT_EQ(lines.back().rfind("INFO [LHM] Companion endpoint refused: ", 0), 0u) << lines.back();
  EXPECT_TRUE(Trace().empty()) << "nothing was started";
}

TEST_F(LauncherTest, CompanionSurvivesTheEndOfTheThreadThatStartedIt) {
  Install(Candidate1());
  LHMServiceWrapper client(Options());
  bool started = false;
  // The thread that starts the companion ends before the checks, so the companion must not be tied
  // to that thread's lifetime.
  std::thread starter([&] { started = client.Initialize(); });
  starter.join();
  ASSERT_TRUE(started);
  // Gives a companion tied to the thread time to end before it is counted.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(kestrune::testing::ProcessesRunning(Candidate1()).size(), 1u);
  EXPECT_EQ(client.GetAllSensors().cpu.size(), 1u);
  client.Shutdown();
}

TEST_F(LauncherTest, StopRequestCancelsTheStart) {
  Install(Candidate1(), {{"never_listen", "1"}});
  std::stop_source stop;
  auto options = Options();
  // Initialize takes this token, so a stop request can end its retry loop.
  options.stop_token = stop.get_token();
  LHMServiceWrapper client(std::move(options));
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(600));
    stop.request_stop();
  });
  const auto started = steady_clock::now();
  EXPECT_FALSE(client.Initialize());
  // The stop arrives at 600 ms, so returning within 1500 ms shows the retries end soon after it.
  EXPECT_LT(steady_clock::now() - started, milliseconds(1500));
  stopper.join();
  EXPECT_TRUE(Logged("INFO [LHM] Companion start cancelled"));
  EXPECT_FALSE(Logged("WARN [LHM] Failed to establish pipe connection to KestruneLHMService after fast "
                      "retries; continuing without LHM (PDH-only mode)."));
  // A cancelled start still kills the companion it launched, exactly once.
  EXPECT_EQ(CountTrace("kill"), 1);
}

TEST_F(LauncherTest, UnsafeCandidatesAreRefusedAndTheSearchGoesOn) {
  struct Case {
    const char* name;
    // Either the program file or its folder is made group-writable.
    fs::path unsafe;  // made writable by the group
  };
  const Case cases[] = {
      {"group-writable file", Candidate1()},
      {"group-writable folder", Candidate1().parent_path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(Candidate1());
    // A second, safe copy is installed so the search has somewhere to go after the refusal.
    Install(E() / kProgram);
    fs::permissions(c.unsafe, fs::perms::group_write, fs::perm_options::add);
    log_.Clear();
    LHMServiceWrapper client(Options());
    ASSERT_TRUE(client.Initialize());
    EXPECT_TRUE(Logged("INFO LHM candidate refused (unsafe owner or permissions): " + Candidate1().string()));
    EXPECT_TRUE(kestrune::testing::ProcessesRunning(Candidate1()).empty());
    EXPECT_EQ(kestrune::testing::ProcessesRunning(E() / kProgram).size(), 1u);
    client.Shutdown();
    // Removing group write restores a safe state before the next case reinstalls.
    fs::permissions(c.unsafe, fs::perms::group_write, fs::perm_options::remove);
  }
}

TEST_F(LauncherTest, CurrentFolderIsNeverSearched) {
  const fs::path cwd = Temp("cwd");
  Install(cwd / kProgram);
  Install(cwd / "LHM" / kProgram);
  const fs::path previous = fs::current_path();
  // Both copies sit in and under the working directory; none of them may be found there.
  fs::current_path(cwd);
  LHMServiceWrapper client(Options(&fast_clock_));
  const bool started = client.Initialize();
  // Restored right after Initialize so later tests run in the original directory.
  fs::current_path(previous);
  EXPECT_FALSE(started);
  EXPECT_TRUE(Logged("INFO LHM service executable not found"));
}

TEST_F(LauncherTest, ReleaseBuildFolderIsTheLastCandidate) {
  const fs::path candidate6 = G() / "apps/lhm-service/bin/Release/net8.0" / kProgram;
  Install(candidate6);
  fs::create_directories(E());  // the service's own folder, now without a companion
  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  EXPECT_EQ(kestrune::testing::ProcessesRunning(candidate6).size(), 1u);
  client.Shutdown();
}

TEST_F(LauncherTest, UnreadableCandidateFolderLeavesInitializeByException) {
  fs::create_directories(E());
  // The relative link target makes E()/LHM point at itself, so resolving it fails.
  fs::create_symlink("LHM", E() / "LHM");  // E/LHM points at itself
  LHMServiceWrapper client(Options(&fast_clock_));
  // Initialize does not catch the filesystem error; it reaches the caller.
  EXPECT_THROW(client.Initialize(), fs::filesystem_error);
}

}  // namespace
}  // namespace kestrune::hardware::testing
