// A CPU bottleneck alarm in the running service, from its raise to its
// expiry in about two minutes: the service reads a synthetic load through
// its host root, its engine is seeded as one that has learned for a day,
// and its wall clock is shifted past the start-up hold and the expiry
// instead of waiting them out (the real-time run is a slow test).
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/decision_alert_run.h"
#include "tests/e2e/service_runner.h"
#include "tests/e2e/synthetic_host_feed.h"
#include "tests/support/temp_dir.h"

namespace kestrune::e2e {
namespace {

using std::chrono::seconds;

TEST(DecisionAlertE2eTest, ASaturatedCpuRaisesAnAlarmThatTakesVerdictsAndExpires) {
  const testing::TempDir offset_folder("kestrune-e2e-offset");
  const auto offset_file = offset_folder / "wall_clock_offset";
  testing::WriteFile(offset_file, "0\n");
  SyntheticHostFeed feed;
  ServiceRunner runner(DecisionAlertRun::Options(feed.Root(), offset_file));
  DecisionAlertRun run(runner, offset_file);

  ASSERT_NO_FATAL_FAILURE(run.SeedLearnedEngine());
  ASSERT_NO_FATAL_FAILURE(run.StartLearned());
  feed.SetBusy(true);
  ASSERT_NO_FATAL_FAILURE(run.WaitForSaturatedCpu(99, seconds(30)));
  const std::string id = run.RaiseWithVerdicts(seconds(60));
  ASSERT_FALSE(id.empty());
  feed.SetBusy(false);
  feed.SetMemoryPercent(75);
  run.ExpireAndStop(id, seconds(10));
}

}  // namespace
}  // namespace kestrune::e2e
