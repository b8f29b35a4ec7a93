// The monitor's change detection on a database of its own: the first-run
// baseline, the five-minute throttle, the list differences and the
// lifecycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Core/system-monitoring/software_monitor.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/Core/system-monitoring/software_monitor_test_env.h"

namespace Kestrune::SystemMonitoring {
namespace {

using Database::testing::Rows;
using kestrune::testing::MonitorRig;
using kestrune::testing::ProgramEntry;
using kestrune::testing::SensorsLog;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Tests how SoftwareMonitor detects changes, against a database of the fixture's own and a rig
// that fakes the programs, the load and the clock. Each test sets programs on rig_, builds a
// monitor, moves rig_.clock and then reads three things: what CheckForChanges returns, the lines
// in log_, and rows queried through raw_. Rows written through writer_ are read only after
// stack_.Drain(), so every query goes through ChangeRows or an explicit Drain. Started yields a
// monitor whose first list is the rig's programs at that moment, so tests set `before` programs,
// call Started, then set `after` programs.
class SoftwareMonitorDetectionTest : public kestrune::testing::MonitorDatabaseFixture {
 protected:
  Rows ChangeRows(const std::string& columns) {
    // Drain runs before the query so rows the monitor wrote through writer_ are in the table when
    // raw_ reads it; ordering by rowid gives the rows in the order they were stored.
    EXPECT_TRUE(stack_.Drain());
    return raw_.Query("SELECT " + columns + " FROM software_changes ORDER BY rowid");
  }

  // A monitor over the rig, initialised and enabled, with the log cleared.
  std::unique_ptr<SoftwareMonitor> Started(SystemMonitorThreadSafe* writer) {
    auto monitor = std::make_unique<SoftwareMonitor>(writer, rig_.Services());
    // No separate Initialize call is made here; the programs on the rig at this moment become the
    // list that later checks are compared against.
    monitor->StartMonitoring();
    // Clearing after the start drops the start-up lines, so a test's log expectations see only
    // what its own checks write.
    log_.Clear();
    return monitor;
  }
};

// Runs against an empty software_changes table, so Initialize takes the first-run path: each
// program is stored once as an install, and a second monitor on the same database stores nothing
// more.
TEST_F(SoftwareMonitorDetectionTest, FirstRunStoresTheListOnceAsInstalls) {
  rig_.SetLoad(40.0);
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.0", "P", 1024),
                    ProgramEntry("b", "beta", "2.0", "Q", 0, "/opt/beta")});
  {
    SoftwareMonitor monitor(&writer_, rig_.Services());
    monitor.Initialize();
    EXPECT_THAT(log_.Texts(),
                Contains("[SOFTWARE_MONITOR] Database check: 0 existing records. First run: YES"));
    // Column order fixes the row indexes used below: 0 id, 1 timestamp, 2 type, 3 name, 4
    // version_before, 5 version_after, 6 publisher, 7 size_mb, 8 location.
    const Rows rows = ChangeRows(
        "change_id, timestamp, change_type, software_name, version_before, version_after, "
        "publisher, size_mb, install_location");
    ASSERT_EQ(rows.size(), 2u);
    // Change ids are 32 lower-case hex characters, and the two baseline ids must differ.
    const std::regex id_form("^[0-9a-f]{32}$");
    for (const auto& row : rows) {
      EXPECT_TRUE(std::regex_match(row[0], id_form)) << row[0];
      // Every baseline row carries the first row's timestamp, so the whole list is stamped once,
      // not once per program.
      EXPECT_EQ(row[1], rows[0][1]);
      EXPECT_EQ(row[2], "install");
      EXPECT_EQ(row[4], "");
    }
    EXPECT_NE(rows[0][0], rows[1][0]);
    // Alpha's size of 1024 is stored as "1.0" and beta's 0 as "0.0", so size_mb is the given size
    // divided by 1024, written with one decimal; an empty location stays "".
    EXPECT_THAT(rows[0], ElementsAre(rows[0][0], rows[0][1], "install", "alpha", "", "1.0", "P",
                                     "1.0", ""));
    EXPECT_THAT(rows[1], ElementsAre(rows[1][0], rows[1][1], "install", "beta", "", "2.0", "Q",
                                     "0.0", "/opt/beta"));

    // No impact worker for the baseline: nothing waits on the clock and
    // nothing is stored or proposed ten minutes on.
    rig_.SetLoad(90.0);
    rig_.clock.Advance(std::chrono::seconds(600));
    EXPECT_EQ(rig_.clock.SleepingThreads(), 0);
  }
  // Read after the monitor is destroyed at the closing brace and after a drain, so a degradation
  // row or proposal made late would still be counted.
  EXPECT_TRUE(stack_.Drain());
  EXPECT_EQ(raw_.Int("SELECT COUNT(*) FROM performance_degradation_events"), 0);
  EXPECT_THAT(rig_.Proposals(), IsEmpty());

  log_.Clear();
  // A new monitor over the same writer sees the 2 stored rows and skips the baseline.
  SoftwareMonitor second(&writer_, rig_.Services());
  second.Initialize();
  EXPECT_THAT(log_.Texts(), Contains("[SOFTWARE_MONITOR] Database check: 2 existing records. "
                                     "First run: NO"));
  EXPECT_THAT(log_.Texts(), Contains("[SOFTWARE_MONITOR] Not first run - skipping baseline save. "
                                     "Found 2 programs. Monitoring for changes..."));
  // Still 2 rows: the second Initialize added none.
  EXPECT_EQ(ChangeRows("change_id").size(), 2u);
}

// A scan runs only once the wall clock is at least 300 s past the last check, or past Initialize
// before the first check; a call that comes too early returns empty and logs nothing at all.
TEST_F(SoftwareMonitorDetectionTest, ThrottleRunsOnWallTicksFromTheLastCheck) {
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.0")});
  auto monitor = Started(nullptr);
  // Each scan writes exactly one "Scanning registry" line, so counting those lines counts scans.
  const auto scans = [&] {
    const std::vector<std::string> texts = log_.Texts();
    return std::count(texts.begin(), texts.end(),
                      "[SOFTWARE_MONITOR] Scanning registry for changes...");
  };
  // The first scan comes no earlier than 300 s after Initialize.
  rig_.clock.Advance(std::chrono::seconds(299));
  monitor->CheckForChanges();
  EXPECT_EQ(scans(), 0);
  EXPECT_THAT(log_.Texts(), IsEmpty());
  // At exactly 300 s after Initialize the check becomes due.
  rig_.clock.Advance(std::chrono::seconds(1));
  monitor->CheckForChanges();
  EXPECT_EQ(scans(), 1);

  // A call 30 s on returns empty and logs nothing.
  log_.Clear();
  rig_.clock.Advance(std::chrono::seconds(30));
  EXPECT_THAT(monitor->CheckForChanges(), IsEmpty());
  EXPECT_THAT(log_.Texts(), IsEmpty());

  // 2,999,999,999 ticks after the last check is not yet due; 3,000,000,000 is.
  const auto last = rig_.clock.WallNow() - std::chrono::seconds(30);
  // 299999999900 ns is 2,999,999,999 wall ticks of 100 ns, one tick short of 300 s, so the
  // throttle compares ticks, not whole seconds.
  rig_.clock.SetWall(last + std::chrono::nanoseconds(299999999900));
  monitor->CheckForChanges();
  EXPECT_EQ(scans(), 0);
  // 300 s is 3,000,000,000 ticks; being exactly due is enough to scan.
  rig_.clock.SetWall(last + std::chrono::seconds(300));
  monitor->CheckForChanges();
  EXPECT_EQ(scans(), 1);

  // Set back an hour, nothing scans until last check + 300 s again.
  log_.Clear();
  const auto checked = rig_.clock.WallNow();
  // With the wall set an hour back, the time since the last check is negative, and no scan is due.
  rig_.clock.SetWall(checked - std::chrono::hours(1));
  // 129 polls × 30 s = 3870 s, taking the wall from checked − 3600 s to checked + 270 s, still 30
  // s short of due.
  for (int i = 0; i < 129; ++i) {
    rig_.clock.Advance(std::chrono::seconds(30));
    monitor->CheckForChanges();
  }
  EXPECT_EQ(scans(), 0);  // 64.5 minutes on: still before checked + 300 s
  // The scan comes only at checked + 300 s: moving the wall back did not move the last-check time
  // back with it.
  rig_.clock.SetWall(checked + std::chrono::seconds(300));
  monitor->CheckForChanges();
  EXPECT_EQ(scans(), 1);
}

// type|name|before|after|publisher|location
std::string DescribeChange(const SoftwareChange& c) {
  // Empty fields leave two bars side by side; for example an uninstall of "old" 1 by P gives
  // "uninstall|old|1||P|".
  return c.change_type + "|" + c.software_name + "|" + c.version_before + "|" + c.version_after +
         "|" + c.publisher + "|" + c.install_location;
}

// Each case starts a fresh monitor on `before`, switches the rig to `after`, lets the 300 s
// throttle pass and compares the described changes in any order. Programs are matched by display
// name: a new name counts as an install plus an uninstall, and a name that appears twice is
// compared through one of its versions.
TEST_F(SoftwareMonitorDetectionTest, ListDifferencesGiveInstallsUpdatesAndUninstalls) {
  using Entries = std::vector<kestrune::platform::UninstallEntry>;
  const struct {
    const char* label;
    Entries before;
    Entries after;
    std::vector<std::string> expected;
  } cases[] = {
      {"an upgrade and a downgrade are updates",
       {ProgramEntry("a", "a", "1.0", "P"), ProgramEntry("b", "b", "2.0", "P", 0, "/b")},
       {ProgramEntry("a", "a", "1.1", "P"), ProgramEntry("b", "b", "1.5", "P", 0, "/b")},
       {"update|a|1.0|1.1|P|", "update|b|2.0|1.5|P|/b"}},
      {"a rename is an uninstall and an install; the uninstall keeps no location",
       {ProgramEntry("o", "old", "1", "P", 0, "/o")},
       {ProgramEntry("n", "new", "1", "P", 0, "/n")},
       {"uninstall|old|1||P|", "install|new||1|P|/n"}},
      {"losing the lower of two versions changes nothing",
       {ProgramEntry("t1", "t", "1.0"), ProgramEntry("t2", "t", "2.0")},
       {ProgramEntry("t2", "t", "2.0")},
       {}},
      {"gaining a higher version updates from the one that sorted last",
       {ProgramEntry("t1", "t", "1.0"), ProgramEntry("t2", "t", "2.0")},
       {ProgramEntry("t1", "t", "1.0"), ProgramEntry("t2", "t", "2.0"),
        ProgramEntry("t3", "t", "3.0")},
       {"update|t|2.0|3.0|Maker <m@example.org>|"}},
      {"publisher, location or size alone change nothing",
       {ProgramEntry("a", "a", "1", "P", 1, "/x")},
       {ProgramEntry("a", "a", "1", "Q", 2, "/y")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rig_.SetPrograms(c.before);
    auto monitor = Started(nullptr);
    rig_.SetPrograms(c.after);
    rig_.clock.Advance(std::chrono::seconds(300));
    const std::vector<SoftwareChange> changes = monitor->CheckForChanges();
    std::vector<std::string> described;
    std::set<std::string> ids;
    for (const SoftwareChange& change : changes) {
      described.push_back(DescribeChange(change));
      ids.insert(change.change_id);
      // All changes from one check share a single timestamp: the wall time in whole seconds, that
      // is 100 ns ticks divided by 10,000,000.
      EXPECT_EQ(change.timestamp, changes.front().timestamp);
      EXPECT_EQ(change.timestamp,
                kestrune::platform::ToWallTicks(rig_.clock.WallNow()) / 10000000);
      if (change.change_type == "uninstall") {
        EXPECT_EQ(change.uninstall_string, "");
      }
    }
    EXPECT_THAT(described, UnorderedElementsAreArray(c.expected));
    // Each change in a batch has its own id.
    EXPECT_EQ(ids.size(), changes.size());
    // Uninstalls come after the installs and updates.
    const auto first_uninstall =
        std::find_if(changes.begin(), changes.end(),
                     [](const SoftwareChange& x) { return x.change_type == "uninstall"; });
    // After the first uninstall only uninstalls may follow; with no uninstall, find_if returns end
    // and all_of over the empty range passes.
    EXPECT_TRUE(std::all_of(first_uninstall, changes.end(), [](const SoftwareChange& x) {
      return x.change_type == "uninstall";
    }));
    // This case's monitor is destroyed inside the loop, before the next case replaces the rig's
    // programs.
    monitor.reset();
  }
}

// With a null writer, Initialize logs that it has no wrapper. A check still returns its changes,
// logs one error line about saving, and starts an impact worker that proposes once the load has
// risen from 40 to 75.
TEST_F(SoftwareMonitorDetectionTest, WithoutAWrapperChangesAreReturnedAndStillMeasured) {
  rig_.SetLoad(40.0);
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.0")});
  SoftwareMonitor monitor(nullptr, rig_.Services());
  monitor.Initialize();
  EXPECT_THAT(log_.Texts(), Contains("[SOFTWARE_MONITOR] Initial scan complete: 1 programs found. "
                                     "No database wrapper available."));
  monitor.StartMonitoring();
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.1")});
  rig_.clock.Advance(std::chrono::seconds(300));
  EXPECT_EQ(monitor.CheckForChanges().size(), 1u);
  EXPECT_THAT(log_.Texts(LogLevel::ERROR),
              ElementsAre("[SOFTWARE_MONITOR] WARNING: db_wrapper_ is NULL, cannot save changes"));

  rig_.SetLoad(75.0);
  // The worker must already be asleep on the clock so that the 600 s advance is the one that wakes
  // it.
  ASSERT_TRUE(rig_.clock.WaitForSleepers(1));
  rig_.clock.Advance(std::chrono::seconds(600));
  ASSERT_TRUE(rig_.WaitForProposals(1));
  // The proposal's component_id is the program's display name.
  EXPECT_EQ(rig_.Proposals()[0].component_id, "alpha");
}

TEST_F(SoftwareMonitorDetectionTest, AFailedDatabaseCheckIsNoFirstRun) {
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.0")});
  // Dropping the table makes the first-run row count fail; Exec returns "" when the statement
  // succeeds.
  ASSERT_EQ(raw_.Exec("DROP TABLE software_changes"), "");
  {
    SoftwareMonitor monitor(&writer_, rig_.Services());
    monitor.Initialize();
    const std::vector<std::string> errors = log_.Texts(LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("[SOFTWARE_MONITOR] Failed to query database: "));
    // A failed count is treated as "not first run", so no baseline is saved.
    EXPECT_THAT(log_.Texts(), Contains("[SOFTWARE_MONITOR] Not first run - skipping baseline save. "
                                       "Found 1 programs. Monitoring for changes..."));
    EXPECT_THAT(log_.Texts(), ::testing::Not(Contains(::testing::HasSubstr("Baseline saved"))));
  }

  log_.Clear();
  // A thread-safe writer built with no handler fails the query with "Database not initialized",
  // and Initialize still leaves the monitor initialized.
  SystemMonitorThreadSafe no_handler(nullptr);
  SoftwareMonitor monitor(&no_handler, rig_.Services());
  monitor.Initialize();
  EXPECT_THAT(log_.Texts(LogLevel::ERROR),
              ElementsAre("[SOFTWARE_MONITOR] Failed to query database: Database not initialized"));
  EXPECT_TRUE(monitor.IsInitialized());
}

// While stopped, even a due check returns empty and logs one line. Starting again does not rerun
// Initialize.
TEST_F(SoftwareMonitorDetectionTest, StopPausesChecksAndStartResumesThem) {
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.0")});
  auto monitor = Started(nullptr);
  monitor->StopMonitoring();
  rig_.clock.Advance(std::chrono::seconds(300));
  EXPECT_THAT(monitor->CheckForChanges(), IsEmpty());
  EXPECT_THAT(log_.Texts(),
              ElementsAre("[SOFTWARE_MONITOR] CheckForChanges called but monitoring is disabled"));

  log_.Clear();
  rig_.SetPrograms({ProgramEntry("a", "alpha", "2.0")});
  monitor->StartMonitoring();
  EXPECT_THAT(log_.Texts(),
              ::testing::Not(Contains("[SOFTWARE_MONITOR] Initialize() starting...")));
  // No advance is needed: 300 s have passed since the start, and the call made while disabled did
  // not count as a check. It finds the 1.0 to 2.0 update.
  EXPECT_EQ(monitor->CheckForChanges().size(), 1u);
}

// When the native uninstall root cannot be opened, a check returns nothing, logs one error, starts
// no worker and stores nothing.
TEST_F(SoftwareMonitorDetectionTest, AnUnreadablePackageDatabaseReportsNoFalseUninstalls) {
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.0"), ProgramEntry("b", "beta", "1.0")});
  auto monitor = Started(&writer_);
  EXPECT_TRUE(stack_.Drain());
  const std::int64_t baseline_rows = raw_.Int("SELECT COUNT(*) FROM software_changes");

  // Making only this one LocalMachine root unopenable is enough to fail the whole scan.
  rig_.source->SetUnopenable(kestrune::platform::RegistryHive::LocalMachine,
                             kestrune::platform::kNativeUninstallRoot);
  rig_.clock.Advance(std::chrono::seconds(300));
  EXPECT_THAT(monitor->CheckForChanges(), IsEmpty());
  EXPECT_THAT(log_.Texts(LogLevel::ERROR),
              ElementsAre("[SOFTWARE_MONITOR] ERROR in CheckForChanges(): "
                          "installed-software database unavailable"));
  EXPECT_EQ(rig_.clock.SleepingThreads(), 0);

  // Back, with one real difference; the next poll tries again at once.
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.0"), ProgramEntry("b", "beta", "1.1")});
  // Only 30 s have passed, yet the check runs: a failed scan does not count as the last check.
  rig_.clock.Advance(std::chrono::seconds(30));
  std::vector<std::string> described;
  for (const SoftwareChange& change : monitor->CheckForChanges()) {
    described.push_back(DescribeChange(change));
  }
  // Alpha is unchanged, so the only change is beta's update; the publisher shown is ProgramEntry's
  // default.
  EXPECT_THAT(described, ElementsAre("update|beta|1.0|1.1|Maker <m@example.org>|"));
  // Exactly one row is added to the baseline's rows.
  EXPECT_EQ(ChangeRows("change_id").size(), static_cast<std::size_t>(baseline_rows) + 1);
}

}  // namespace
}  // namespace Kestrune::SystemMonitoring
