// The analysis engine's auto-save in the running service: five minutes
// after the save manager starts, it saves the learning metrics on its own,
// before anything stops the service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(EngineSlowE2eTest, TheAutoSaveWritesLearningMetricsAboutFiveMinutesIn) {
  ServiceRunner runner;
  const pid_t pid = runner.StartForeground();
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);
  EXPECT_EQ(FirstRun(port).status, 200);
  const std::string started = "[SAVE_MANAGER] Initialized with CHE engine and database handler";
  ASSERT_TRUE(runner.WaitForLog("che_engine", started, seconds(30)));

  const fs::path database = runner.Product() / "database" / "kestrune.db";
  const std::string count = "SELECT COUNT(*) FROM che_learning_metrics";
  const std::string before = QueryText(database, count);
  ASSERT_FALSE(before.empty());

  const std::string triggered = "[SAVE_MANAGER] Auto-save triggered";
  ASSERT_TRUE(runner.WaitForLog("che_engine", triggered, seconds(420)))
      << runner.ReadLog("che_engine");
  const std::string log = runner.ReadLog("che_engine");
  const auto saved_at = StampSeconds(StampOf(log, triggered));
  const auto started_at = StampSeconds(StampOf(log, started));
  ASSERT_TRUE(saved_at && started_at);
  EXPECT_GE(*saved_at - *started_at, 295.0);
  EXPECT_LE(*saved_at - *started_at, 330.0);

  // The save thread hands the metrics to the write queue a moment later.
  std::string rows = before;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while ((rows = QueryText(database, count)) == before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GT(std::stoll(rows), std::stoll(before));
  EXPECT_EQ(CountLines(runner.ReadLog("service_main"), "StopServices requested"), 0);

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(60)), 0);
  EXPECT_TRUE(runner.SanitizerReports().empty());
}

}  // namespace
}  // namespace kestrune::e2e
