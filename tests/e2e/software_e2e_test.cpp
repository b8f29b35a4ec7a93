// The software monitor of the running service, in about two minutes: on a
// host root with a package database of its own, the first start stores the
// installed packages as the baseline, packages installed, upgraded and
// removed with the real dpkg are found by the next check (the wall clock is
// shifted past its five-minute throttle), a stop while the impact
// measurement waits ends it cleanly, and a restart writes nothing again.
// The real-time run, which also waits out the measurement, is a slow test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/service_runner.h"
#include "tests/e2e/software_change_run.h"
#include "tests/support/temp_dir.h"

namespace kestrune::e2e {
namespace {

using std::chrono::seconds;

TEST(SoftwareE2eTest, PackageChangesAreStoredOnceAndARestartKeepsTheBaseline) {
  if (const std::string missing = SoftwareChangeRun::MissingTool(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const testing::TempDir offset_folder("kestrune-e2e-offset");
  const auto offset_file = offset_folder / "wall_clock_offset";
  testing::WriteFile(offset_file, "0\n");
  SoftwareChangeRun run(offset_file);
  ServiceRunner& runner = run.Runner();

  ASSERT_NO_FATAL_FAILURE(run.StartWithBaselineThenChange());
  ASSERT_NO_FATAL_FAILURE(run.SetClockOffset(301));
  ASSERT_NO_FATAL_FAILURE(run.WaitForDetection(seconds(45)));

  // The impact worker still waits out its ten minutes: the stop cancels it.
  run.Stop();
  EXPECT_EQ(QueryText(run.Database(), "SELECT COUNT(*) FROM performance_degradation_events"),
            "0");
  EXPECT_EQ(CountLines(runner.ReadLog("sensors"),
                       "[SOFTWARE_MONITOR] Scanning registry for changes..."),
            1);

  run.Start();
  ASSERT_TRUE(runner.WaitForLog(
      "sensors", "[SOFTWARE_MONITOR] Database check: 5 existing records. First run: NO",
      seconds(30)))
      << runner.ReadLog("sensors");
  EXPECT_TRUE(runner.WaitForLog("sensors",
                                "[SOFTWARE_MONITOR] Not first run - skipping baseline save. Found "
                                "2 programs. Monitoring for changes...",
                                seconds(10)));
  run.Stop();
  // The stop drains the write queue: a row of this run would be there.
  EXPECT_EQ(QueryText(run.Database(), "SELECT COUNT(*) FROM software_changes"), "5");
}

}  // namespace
}  // namespace kestrune::e2e
