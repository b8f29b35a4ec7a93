// The software monitor of the running service in real time: the check
// five minutes after the start finds the packages changed with the real
// dpkg, and ten minutes later the impact measurement stores a row per
// change for the memory load that rose from 40 % to 55 % meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/e2e/software_change_run.h"

namespace kestrune::e2e {
namespace {

using std::chrono::seconds;

TEST(SoftwareSlowE2eTest, TheImpactOfPackageChangesIsStoredTenMinutesAfterTheirDetection) {
  if (const std::string missing = SoftwareChangeRun::MissingTool(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  SoftwareChangeRun run(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(run.StartWithBaselineThenChange());
  // The first check comes 300 s after the monitor's start, at the worker's
  // next 30-s poll.
  ASSERT_NO_FATAL_FAILURE(run.WaitForDetection(seconds(330)));
  ASSERT_NO_FATAL_FAILURE(run.SetMemoryPercent(55));
  ASSERT_NO_FATAL_FAILURE(run.WaitForImpactRows(seconds(660)));
  run.Stop();
}

}  // namespace
}  // namespace kestrune::e2e
