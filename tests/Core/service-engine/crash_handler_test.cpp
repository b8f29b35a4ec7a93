// Crash handling, through the crash probe (built without sanitizers): one
// row per way to crash, each in its own data root, checking the dump, the
// crash-log record, the log line, the event and how the process ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrune::platform::ChildProcess;
using kestrune::platform::EnvironmentWith;
using kestrune::platform::SpawnRequest;
using kestrune::testing::BinaryDir;
using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// A process killed by a signal reports 128 plus the signal number as its exit code. On Linux
// SIGSEGV is 11, so a segmentation-fault row expects 139.
constexpr int kSignalExit = 128;

// Where the crash-log record must appear. The test checks both candidate files, so the record must
// exist in exactly the chosen folder, or in neither for kNone.
enum class CrashLog { kNone, kLogFolder, kDumpFolder };

// Each row names the probe mode to run, the configuration to seed and every piece of evidence
// expected afterwards. Empty C strings mean "none" and are detected by their first character being
// NUL.
struct CrashCase {
  const char* name;
  const char* mode;
  const char* config;         // kestrune.conf seeded before the run ("" for none)
  int exit_code;              // exit status, or 128 + the signal
  const char* dump_pattern;   // regex of the one dump file name ("" for no dump)
  CrashLog crash_log;
  // The entry "<dump>" is a placeholder, replaced at check time by the "Crash dump created:" line
  // carrying the path of the dump actually found.
  std::vector<std::string> record;  // parts of the crash-log record, in order
  const char* log_line;       // a line of service_main.log ("" for none expected)
  bool event;                 // an event under "Kestrune"
};

// Gives gtest the row's name when printing a failing parameter, instead of a byte dump of the
// struct.
void PrintTo(const CrashCase& row, std::ostream* out) { *out << row.name; }

// Each parameterised instance has its own data_ directory, so dumps, logs and events from one row
// cannot satisfy or spoil another.
class CrashHandlerTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  // The probe gets ProgramData set to data_, so everything it leaves is looked for under
  // data_/Kestrune.
  fs::path Product() const { return data_.path() / "Kestrune"; }
  fs::path Dumps() const { return Product() / "crash-dumps"; }

  // Spawns the probe in the given mode with the event log redirected to a file in the data root.
  // It uses EXPECT rather than ASSERT so that a failed spawn or a timeout still returns, yielding
  // -1 when no exit code is available.
  int RunProbe(const std::string& mode) {
    SpawnRequest request;
    request.program = BinaryDir() / "bin" / "kestrune_crash_probe";
    request.argv = {"kestrune_crash_probe", mode};
    request.envp = EnvironmentWith({{"ProgramData", data_.path().string()},
                                    {"KESTRUNE_EVENTLOG_FILE", Events().string()},
                                    {"DEV_VERBOSE_CONSOLE", "0"}});
    request.working_directory = data_.path();
    ChildProcess probe;
    EXPECT_EQ(ChildProcess::Spawn(request, probe), 0);
    // Bounds any hang, such as two crashing threads waiting on each other, to one minute rather
    // than stalling the suite.
    EXPECT_TRUE(probe.WaitForExit(std::chrono::seconds(60)));
    return probe.ExitCode().value_or(-1);
  }

  fs::path Events() const { return data_.path() / "events.txt"; }

  // Only non-empty .dmp files count, so a zero-length file left by an interrupted write fails the
  // one-dump check. A missing crash-dumps folder yields an empty list.
  std::vector<fs::path> DumpFiles() const {
    std::vector<fs::path> dumps;
    if (!fs::exists(Dumps())) return dumps;
    for (const auto& entry : fs::directory_iterator(Dumps())) {
      if (entry.path().extension() == ".dmp" && fs::file_size(entry.path()) > 0) {
        dumps.push_back(entry.path());
      }
    }
    return dumps;
  }

  TempDir data_;
};

TEST_P(CrashHandlerTest, LeavesItsEvidenceAndEndsAsExpected) {
  const CrashCase& row = GetParam();
  // The configuration is seeded before the probe starts, so its crash handling reads these
  // settings, for example LOG_TO_FILES=false.
  if (*row.config != '\0') WriteFile(Product() / "config" / "kestrune.conf", row.config);

  EXPECT_EQ(RunProbe(row.mode), row.exit_code);

  // The dump.
  const auto dumps = DumpFiles();
  fs::path dump;
  // With an empty pattern no dump may exist at all; otherwise exactly one must exist.
  if (*row.dump_pattern == '\0') {
    EXPECT_TRUE(dumps.empty());
  } else {
    // ASSERT stops the row here, so dumps[0] is never read from an empty list.
    ASSERT_EQ(dumps.size(), 1u);
    dump = dumps[0];
    EXPECT_THAT(dump.filename().string(), ::testing::MatchesRegex(row.dump_pattern));
    const std::string content = ReadFile(dump);
    // rfind with position 0 can only match at the start, so this checks that the file begins with
    // the header line.
    EXPECT_EQ(content.rfind("KESTRUNE-LINUX-DUMP 1\n", 0), 0u);
    EXPECT_THAT(content, HasSubstr("--- maps ---\n"));
    EXPECT_THAT(content, HasSubstr("--- end ---\n"));
  }

  // The crash-log record, in the folder its rules choose.
  const fs::path in_log_folder = Product() / "log" / "kestrune_crash.log";
  const fs::path in_dump_folder = Dumps() / "kestrune_crash.log";
  // Together with the next line, this rejects a record written to the wrong folder as well as a
  // missing one.
  EXPECT_EQ(fs::exists(in_log_folder), row.crash_log == CrashLog::kLogFolder);
  EXPECT_EQ(fs::exists(in_dump_folder), row.crash_log == CrashLog::kDumpFolder);
  if (row.crash_log != CrashLog::kNone) {
    const std::string record =
        ReadFile(row.crash_log == CrashLog::kLogFolder ? in_log_folder : in_dump_folder);
    // One record per crash, also when several threads crashed.
    EXPECT_EQ(record.find("FATAL CRASH DETECTED!"), record.rfind("FATAL CRASH DETECTED!"));
    // Each search starts just past the previous match, so the parts must appear in order without
    // overlapping. For example, a 24-character part found at 10 makes the next search start at 34.
    std::size_t at = 0;
    for (const std::string& part : row.record) {
      const std::string expected =
          part == "<dump>" ? "Crash dump created: " + dump.string() + "\n" : part;
      const std::size_t found = record.find(expected, at);
      ASSERT_NE(found, std::string::npos) << "missing \"" << expected << "\" in\n" << record;
      at = found + expected.size();
    }
  }

  // When a row expects no log line, the log must not mention CRASH anywhere.
  const std::string log = ReadFile(Product() / "log" / "service_main.log");
  if (*row.log_line != '\0') {
    EXPECT_THAT(log, HasSubstr(row.log_line));
  } else {
    EXPECT_THAT(log, Not(HasSubstr("CRASH")));
  }
  // The event file holds tab-separated lines; a line for the "Kestrune" source at error level must
  // be present exactly when the row says so.
  EXPECT_EQ(ReadFile(Events()).find("Kestrune\terror\t") != std::string::npos, row.event);
}

// Shared by every row that ends with SIGSEGV.
const std::string kAccessViolation =
    "Exception code: 0xc0000005 (ACCESS VIOLATION - Memory access error)";

// The lambda turns each row's name into the test-name suffix, for example
// Rows/CrashHandlerTest.LeavesItsEvidenceAndEndsAsExpected/NullWrite.
INSTANTIATE_TEST_SUITE_P(
    Rows, CrashHandlerTest,
    ::testing::Values(
        CrashCase{"NullWrite", "null-write", "", kSignalExit + SIGSEGV,
                  R"(kestrune_crash_[0-9]{8}_[0-9]{6}\.dmp)", CrashLog::kLogFolder,
                  {"] FATAL CRASH DETECTED!\n", "<dump>", kAccessViolation,
                   "\n  Write at address: 0x0\nException at address: 0x",
                   "\n\n=== STACK TRACE ===\nFrame 0: 0x"},
                  "[ERROR] [service_main]", true},
        CrashCase{"NullRead", "null-read", "", kSignalExit + SIGSEGV,
                  R"(kestrune_crash_[0-9]{8}_[0-9]{6}\.dmp)", CrashLog::kLogFolder,
                  {kAccessViolation, "\n  Read at address: 0x0\n"}, "FATAL CRASH DETECTED!",
                  true},
        CrashCase{"DivideByZero", "divide-by-zero", "", kSignalExit + SIGFPE,
                  R"(kestrune_crash_[0-9]{8}_[0-9]{6}\.dmp)", CrashLog::kLogFolder,
                  {"Exception code: 0xc0000094 (DIVIDE BY ZERO)\nException at address: 0x"},
                  "FATAL CRASH DETECTED!", true},
        CrashCase{"UnboundedRecursion", "recursion", "", kSignalExit + SIGSEGV,
                  R"(kestrune_crash_[0-9]{8}_[0-9]{6}\.dmp)", CrashLog::kLogFolder,
                  {"Exception code: 0xc00000fd (STACK OVERFLOW)\n", "\nFrame 3f: 0x"},
                  "FATAL CRASH DETECTED!", true},
        CrashCase{"SegvSentByKill", "kill-segv", "", kSignalExit + SIGSEGV,
                  R"(kestrune_crash_[0-9]{8}_[0-9]{6}\.dmp)", CrashLog::kLogFolder,
                  {kAccessViolation + "\nException at address: 0x"}, "FATAL CRASH DETECTED!",
                  true},
        CrashCase{"Abort", "abort", "", 3, R"(kestrune_crash_[0-9]{8}_[0-9]{6}_abort\.dmp)",
                  CrashLog::kNone, {}, "[ABORT] SIGABRT intercepted; generating minidump before exit",
                  false},
        CrashCase{"TerminateOnMainThread", "terminate", "", 4,
                  R"(kestrune_crash_[0-9]{8}_[0-9]{6}_terminate\.dmp)", CrashLog::kLogFolder,
                  {"] TERMINATE HANDLER CALLED - Unhandled C++ exception!\nException: boom\n"},
                  "TERMINATE HANDLER CALLED - Unhandled C++ exception!", false},
        CrashCase{"ExceptionEscapingAWorker", "worker-throw", "", 3,
                  R"(kestrune_crash_[0-9]{8}_[0-9]{6}_abort\.dmp)", CrashLog::kNone, {},
                  "[FATAL] [service_main]", false},
        CrashCase{"FaultWhileStopping", "stopping-null-write", "", kSignalExit + SIGSEGV, "",
                  CrashLog::kNone, {}, "", false},
        CrashCase{"AbortWhileStopping", "stopping-abort", "", 3, "", CrashLog::kNone, {}, "",
                  false},
        CrashCase{"TerminateWhileStopping", "stopping-terminate", "", 4, "", CrashLog::kNone, {},
                  "", false},
        // Both threads report into one dump and one record; neither waits
        // for the other forever.
        CrashCase{"TwoThreadsFaultAtOnce", "double-fault", "", kSignalExit + SIGSEGV,
                  R"(kestrune_crash_[0-9]{8}_[0-9]{6}\.dmp)", CrashLog::kLogFolder,
                  {"FATAL CRASH DETECTED!\n", kAccessViolation}, "FATAL CRASH DETECTED!", true},
        CrashCase{"DumpNameTaken", "collide", "", kSignalExit + SIGSEGV,
                  R"(kestrune_crash_[0-9]{8}_[0-9]{6}_[0-9]+\.dmp)", CrashLog::kLogFolder,
                  {"<dump>"}, "FATAL CRASH DETECTED!", true},
        CrashCase{"LogToFilesOff", "null-write", "LOG_TO_FILES=false\n", kSignalExit + SIGSEGV,
                  R"(kestrune_crash_[0-9]{8}_[0-9]{6}\.dmp)", CrashLog::kNone, {}, "", true},
        // The configuration's lock is held by a thread that never lets go:
        // the settings read is abandoned and counts as "LOG_TO_FILES on",
        // so the record lands in the dump folder.
        CrashCase{"SettingsLockHeld", "settings-locked", "LOG_TO_FILES=false\n",
                  kSignalExit + SIGSEGV, R"(kestrune_crash_[0-9]{8}_[0-9]{6}\.dmp)",
                  CrashLog::kDumpFolder, {"FATAL CRASH DETECTED!\n", kAccessViolation}, "",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the exact layout of a null-write record, which the table rows only probe in parts.
TEST(CrashRecordTest, StampAndFrameLinesHaveTheirFormat) {
  TempDir data;
  SpawnRequest request;
  request.program = BinaryDir() / "bin" / "kestrune_crash_probe";
  request.argv = {"kestrune_crash_probe", "null-write"};
  request.envp = EnvironmentWith({{"ProgramData", data.path().string()}});
  request.working_directory = data.path();
  ChildProcess probe;
  ASSERT_EQ(ChildProcess::Spawn(request, probe), 0);
  ASSERT_TRUE(probe.WaitForExit(std::chrono::seconds(60)));

  // No configuration is seeded, so, as in the NullWrite row, the record goes to the log folder.
  const std::string record = ReadFile(data.path() / "Kestrune" / "log" / "kestrune_crash.log");
  // POSIX extended syntax; the line feeds are real ones.
  const std::string shape =
      "\\[[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] "
      "FATAL CRASH DETECTED!\n"
      "Crash dump created: [^\n]+\\.dmp\n"
      "Exception code: 0xc0000005 \\(ACCESS VIOLATION - Memory access error\\)\n"
      "  Write at address: 0x0\n"
      "Exception at address: 0x[0-9A-F]{16}\n\n"
      "=== STACK TRACE ===\n"
      "(Frame [0-9a-f]{1,2}: 0x[0-9A-F]{16}\n){1,64}\n";
  // MatchesRegex must match the whole file, so the file may hold only this one record. That record
  // has a dd.dd.yyyy timestamp with milliseconds, 16-digit upper-case addresses, and between 1 and
  // 64 frame lines followed by a blank line.
  EXPECT_THAT(record, ::testing::MatchesRegex(shape));
}

}  // namespace
