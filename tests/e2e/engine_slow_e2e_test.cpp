// The analysis engine's slow timers in the running service: five minutes
// after the save manager starts, it saves the learning metrics on its own,
// before anything stops the service; and a CPU bottleneck alarm raised by
// real burners waits out the start-up hold and expires ten minutes after
// the load is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/cpu/proc_stat.h"
#include "tests/e2e/decision_alert_run.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
#include "tests/e2e/synthetic_host_feed.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/temp_dir.h"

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

// Copies of the load child's spinning mode, run from a copy named
// "spinner", one per online CPU. Each ends by itself after a minute, so a
// thread starts it again until the object is destroyed, which ends them.
// The service's mirror of "/proc" gets every new burner.
class SpinnerBurners {
 public:
  SpinnerBurners(const fs::path& folder, const testing::HostTreeCopy& mirror)
      : program_(folder / "spinner"), mirror_(mirror) {
    fs::copy_file(testing::BinaryDir() / "bin" / "kestrune_process_load_child", program_);
    const auto cpus = platform::CpuTopologyReader(platform::HostRoot("/")).Read().logical.size();
    children_.resize(std::max<std::size_t>(cpus, 1));
    thread_ = std::thread([this] { Run(); });
  }
  ~SpinnerBurners() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stop_requested_.notify_all();
    thread_.join();
    for (auto& child : children_) {
      if (!child.valid()) continue;
      child.Kill();
      child.WaitForExit(std::chrono::seconds(10));
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    do {
      for (auto& child : children_) {
        if (child.valid() && !child.ExitCode()) continue;
        platform::ChildProcess started;
        const int error = platform::ChildProcess::Spawn(
            {program_, {program_.string(), "spin"}, {}, fs::temp_directory_path()}, started);
        if (error != 0) ADD_FAILURE() << "cannot start " << program_ << ": " << error;
        child = std::move(started);
      }
      MirrorNewProcesses(mirror_);
    } while (!stop_requested_.wait_for(lock, seconds(1), [this] { return stop_; }));
  }

  fs::path program_;
  const testing::HostTreeCopy& mirror_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stop_ = false;                             // guarded by mutex_
  std::vector<platform::ChildProcess> children_;  // the burner thread's own
  std::thread thread_;
};

// Whether this machine's /proc/stat shows at least `percent` busy over one
// second within `timeout` (a runner under a CPU quota does not).
bool MachineShowsBusy(double percent, seconds timeout) {
  const platform::ProcStatReader reader(platform::HostRoot("/"));
  auto before = reader.Read();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(seconds(1));
    const auto after = reader.Read();
    if (before && after && before->total && after->total) {
      const auto busy = platform::BusyPercent(*before->total, *after->total);
      if (busy && *busy >= percent) return true;
    }
    before = after;
  }
  return false;
}

TEST(EngineSlowE2eTest, ASaturatedCpuRaisesAnAlarmThatExpiresInRealTime) {
  // The memory reading is the test's, for the release; the CPU load is real.
  const auto host = MirrorHostRoot(MeminfoText(40));
  ServiceRunner runner(DecisionAlertRun::Options(host->Root().Root(), std::nullopt));
  DecisionAlertRun run(runner, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(run.SeedLearnedEngine());
  ASSERT_NO_FATAL_FAILURE(run.StartLearned());

  const testing::TempDir burner_folder("kestrune-e2e-spinner");
  std::optional<SpinnerBurners> burners(std::in_place, burner_folder.path(), *host);
  if (!MachineShowsBusy(90, seconds(30))) {
    GTEST_SKIP() << "/proc/stat did not show 90 % busy within 30 s of burning every CPU (a CPU "
                    "quota?)";
  }
  ASSERT_NO_FATAL_FAILURE(run.WaitForSaturatedCpu(90, seconds(60)));
  // The start-up hold is 90 s of the engine's life.
  const std::string id = run.RaiseWithVerdicts(seconds(240));
  ASSERT_FALSE(id.empty());
  burners.reset();
  ASSERT_EQ(platform::ReplaceFileAtomically(host->Root().Path("/proc/meminfo"), MeminfoText(75),
                                            0644),
            0);
  // The alarm's event lives 600 s after the last CPU proposal.
  run.ExpireAndStop(id, seconds(720));
}

}  // namespace
}  // namespace kestrune::e2e
