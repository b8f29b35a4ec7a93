/*
 * Drives the process monitor through its harness, using a fake process source and a fake clock,
 * and checks its lifecycle logging, repeated Initialize and Shutdown, the top-N views and when
 * each of its passes falls due. Each test builds the monitor with Create or CreateAndInitialize,
 * then moves the clock and calls Update through AdvanceAndUpdate. The fake source counts
 * snapshots, time reads and memory reads, and those counts are how the tests see which pass ran.
 * Log lines are read back through Lines, filtered by level.
 */
#include "Core/hardware-monitoring/process-monitoring/process_monitor_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/hardware-monitoring/network/network_process_monitor.h"
#include "Core/platform/files/host_root.h"
#include "tests/Core/hardware-monitoring/process-monitoring/process_monitor_harness.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/temp_dir.h"

namespace kestrune::testing {
namespace {

using hardware::PDHMonitor;
using hardware::ProcessInfo;

// Every test starts with pid 1 and pid 100 in the source. With the idle row for pid 0 and the
// interrupts row, the CPU view holds four rows. The memory view leaves idle out and holds three.
class ProcessMonitorTest : public ProcessMonitorHarness {
 protected:
  ProcessMonitorTest() {
    source_.Set(1, Plain("init", 0));
    source_.Set(100, Plain("worker"));
  }

  // Which work the update after `ms` milliseconds did.
  struct Work {
    bool refresh = false;
    bool cpu = false;
    bool memory = false;
    bool operator==(const Work&) const = default;
  };
  // Reads the three source counters before the update and compares them after it. A field is true
  // when at least one snapshot, time read or memory read happened during that update, so it cannot
  // tell one read from several.
  Work UpdateAfter(std::int64_t ms) {
    const int snapshots = source_.Snapshots();
    const int times = source_.TimeReads();
    const int memory = source_.MemoryReads();
    AdvanceAndUpdate(ms);
    return Work{source_.Snapshots() > snapshots, source_.TimeReads() > times,
                source_.MemoryReads() > memory};
  }
};

// Without Initialize, an Update takes no snapshot, logs nothing and leaves every view empty.
TEST_F(ProcessMonitorTest, UpdateBeforeInitializeDoesNothing) {
  Create();
  monitor_->Update();
  EXPECT_EQ(source_.Snapshots(), 0);
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(monitor_->GetTopByCpu(10).empty());
}

TEST_F(ProcessMonitorTest, InitializeLogsItsStepsAndBuildsTheViews) {
  // A counter monitor over the fixture host, which opens; its priming pause
  // runs on the fake clock.
  clock_.SetAutoAdvance(true);
  // The maker is called during Initialize. The PDHMonitor reads the fixture host tree and shares
  // the test's clock and source, so its priming pause only moves the fake clock.
  CreateAndInitialize([this] {
    return std::make_unique<PDHMonitor>(platform::HostRoot(FixturePath("host/processes")),
                                        clock_, source_);
  });

  // The GPU and network samplers fail in this setup and only warn. Initialization still ends
  // successfully, and its first update fills the views.
  const std::vector<std::string> expected = {
      "[ProcessMonitor] Starting initialization...",
      "[ProcessMonitor] Detected 4 processors",
      "[ProcessMonitor] Creating PDH monitor...",
      "[ProcessMonitor] PDH monitor initialized successfully",
      "[ProcessMonitor] Creating D3DKMT GPU monitor...",
      "[ProcessMonitor] D3DKMT GPU monitor failed to initialize - GPU data will be unavailable",
      "[ProcessMonitor] Creating Network Process monitor...",
      "[ProcessMonitor] Network Process monitor failed to initialize - Network data will be "
      "unavailable",
      "[ProcessMonitor] Performing initial update to populate views...",
      "[ProcessMonitor] Initialized successfully",
  };
  EXPECT_EQ(Lines(), expected);
  EXPECT_EQ(Lines(LogLevel::WARN).size(), 2u);
  EXPECT_EQ(Pids(monitor_->GetTopByMemory(kAllRows)).size(), 3u);  // init, worker, interrupts
  // No sampler feeds the GPU, network or disk views here, so they stay empty after the initial
  // update.
  EXPECT_TRUE(monitor_->GetTopByGpu(kAllRows).empty());
  EXPECT_TRUE(monitor_->GetTopByNetwork(kAllRows).empty());
  EXPECT_TRUE(monitor_->GetTopByDisk(kAllRows).empty());
}

// Without a counter-monitor maker the PDH step only warns. The CPU view is still filled from the
// process source.
TEST_F(ProcessMonitorTest, MissingCounterMonitorIsAWarningOnly) {
  CreateAndInitialize();
  EXPECT_TRUE(Logged(
      "[ProcessMonitor] PDH monitor failed to initialize - some process CPU data may be "
      "unavailable"));
  EXPECT_FALSE(monitor_->GetTopByCpu(kAllRows).empty());
}

TEST_F(ProcessMonitorTest, NetworkMonitorFillsTheRowsNetworkFigures) {
  // The monitor on fakes: no socket tables under an empty host root, so only
  // events make processes known.
  const TempDir empty_host("kestrune-host");
  FakeElevationProbe elevated{true};
  // The second argument edits the Dependencies before the monitor is built. Here it swaps in a
  // network monitor over an empty temporary host root and an elevated fake probe.
  CreateAndInitialize({}, [&](hardware::ProcessMonitor::Dependencies& dependencies) {
    dependencies.make_network_monitor = [&] {
      return std::make_unique<hardware::NetworkProcessMonitor>(
          source_, platform::HostRoot(empty_host.path()), clock_, elevated,
          hardware::NetworkProcessMonitor::Settings{250, true});
    };
  });
  EXPECT_TRUE(Logged("[ProcessMonitor] Network Process monitor initialized successfully"));
  EXPECT_EQ(Lines(LogLevel::WARN).size(), 2u);  // the counter and GPU monitors only
  // The network monitor initializes, but with no events no traffic is attributed to any process,
  // so the view stays empty.
  EXPECT_TRUE(monitor_->GetTopByNetwork(kAllRows).empty());
}

// A repeated Initialize returns true and only logs; it takes no new snapshot, so the views from
// the first call stand.
TEST_F(ProcessMonitorTest, SecondInitializeOnlyLogs) {
  CreateAndInitialize();
  log_.Clear();
  const int snapshots = source_.Snapshots();
  EXPECT_TRUE(monitor_->Initialize());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[ProcessMonitor] Starting initialization...",
                                               "[ProcessMonitor] Already initialized"}));
  EXPECT_EQ(source_.Snapshots(), snapshots);
}

// After Shutdown, updates take no snapshot and a second Shutdown logs nothing. The last views stay
// readable with the same pids.
TEST_F(ProcessMonitorTest, ShutdownKeepsTheViewsAndStopsUpdates) {
  CreateAndInitialize();
  const auto before = monitor_->GetTopByCpu(kAllRows);
  log_.Clear();

  monitor_->Shutdown();
  EXPECT_EQ(Lines(), std::vector<std::string>{"[ProcessMonitor] Shutdown complete"});

  log_.Clear();
  const int snapshots = source_.Snapshots();
  AdvanceAndUpdate(5000);
  monitor_->Shutdown();
  EXPECT_EQ(source_.Snapshots(), snapshots);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(Pids(monitor_->GetTopByCpu(kAllRows)), Pids(before));
}

TEST_F(ProcessMonitorTest, ShutdownWithoutInitializeIsSilent) {
  Create();
  monitor_->Shutdown();
  EXPECT_TRUE(Lines().empty());
}

// Calls each getter through a pointer to member, so the same check covers all five views. A count
// of 0 gives an empty list, and a smaller count cuts the view: the four-row CPU view gives two
// rows for 2.
TEST_F(ProcessMonitorTest, TopListsAreCopiesCutToTheCount) {
  Create();
  for (auto get : {&hardware::ProcessMonitor::GetTopByCpu, &hardware::ProcessMonitor::GetTopByMemory,
                   &hardware::ProcessMonitor::GetTopByGpu, &hardware::ProcessMonitor::GetTopByDisk,
                   &hardware::ProcessMonitor::GetTopByNetwork}) {
    EXPECT_TRUE(((*monitor_).*get)(kAllRows).empty()) << "before the first update";
  }
  ASSERT_TRUE(monitor_->Initialize());

  // idle, init, worker, interrupts
  EXPECT_EQ(monitor_->GetTopByCpu(kAllRows).size(), 4u);
  EXPECT_EQ(monitor_->GetTopByCpu(2).size(), 2u);
  EXPECT_TRUE(monitor_->GetTopByCpu(0).empty());
  EXPECT_TRUE(monitor_->GetTopByMemory(0).empty());
  EXPECT_EQ(monitor_->GetTopByMemory(kAllRows).size(), 3u);
}

// RefreshCount counts view rebuilds, not passes. Initialize's update makes it 1. An update 300 ms
// later, with no pass due, still makes it 2. Updates after Shutdown leave it unchanged.
TEST_F(ProcessMonitorTest, RefreshCountMovesWithEverySetOfViews) {
  Create();
  EXPECT_EQ(monitor_->RefreshCount(), 0u);
  ASSERT_TRUE(monitor_->Initialize());
  EXPECT_EQ(monitor_->RefreshCount(), 1u);
  AdvanceAndUpdate(300);  // no pass is due: the views are rebuilt all the same
  EXPECT_EQ(monitor_->RefreshCount(), 2u);
  monitor_->Shutdown();
  AdvanceAndUpdate(5000);
  EXPECT_EQ(monitor_->RefreshCount(), 2u);
}

// The periods are 1000 ms for CPU, 1500 ms for memory and 2000 ms for the process list, each
// measured from that pass's own last run. At 2000 ms the CPU pass runs again because it last ran
// at 1000 ms, while memory, last run at 1500 ms, is only 500 ms old.
TEST_F(ProcessMonitorTest, PassesAreDueAtTheirPeriods) {
  CreateAndInitialize();  // every pass has just run
  EXPECT_EQ(UpdateAfter(999), (Work{false, false, false}));
  EXPECT_EQ(UpdateAfter(1), (Work{false, true, false}));     // CPU at 1000 ms
  EXPECT_EQ(UpdateAfter(499), (Work{false, false, false}));  // memory 1499 ms old
  EXPECT_EQ(UpdateAfter(1), (Work{false, false, true}));     // memory at 1500 ms
  EXPECT_EQ(UpdateAfter(499), (Work{false, false, false}));  // list 1999 ms old
  EXPECT_EQ(UpdateAfter(1), (Work{true, true, false}));      // list at exactly 2 s
}

// 300 ms after Initialize no pass is due. The busy time added for pid 100 is therefore not read,
// and its row stays at 0, while the view is still rebuilt with all four rows.
TEST_F(ProcessMonitorTest, UpdateSoonAfterAnotherOnlyRebuilds) {
  CreateAndInitialize();
  AddBusy(100, 500);
  EXPECT_EQ(UpdateAfter(300), (Work{false, false, false}));
  EXPECT_EQ(Row(100)->cpu_percent, 0.0);  // nothing measured yet
  EXPECT_EQ(monitor_->GetTopByCpu(kAllRows).size(), 4u);
}

// With 500 ms steps, CPU falls due every 2nd update, memory every 3rd and the list every 4th. For
// example, k = 6 (3000 ms) runs CPU and memory but not the list, which was last refreshed at 2000
// ms.
TEST_F(ProcessMonitorTest, UpdatesEvery500Milliseconds) {
  CreateAndInitialize();
  for (int k = 1; k <= 12; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(UpdateAfter(500), (Work{k % 4 == 0, k % 2 == 0, k % 3 == 0}));
  }
}

// Initialize performs update #1, so 239 more updates bring the count to 240, and only #120 and
// #240 log. The fake clock does not move during an update, which is why each reports 0 ms. Passing
// nullopt afterwards removes the level override.
TEST_F(ProcessMonitorTest, EveryHundredTwentiethUpdateLogsADebugLine) {
  SetLogComponentLevel(LogCategory::sensors, LogLevel::DEBUG);
  CreateAndInitialize();  // update #1
  for (int n = 2; n <= 240; ++n) AdvanceAndUpdate(300);
  SetLogComponentLevel(LogCategory::sensors, std::nullopt);

  EXPECT_EQ(Lines(LogLevel::DEBUG),
            (std::vector<std::string>{
                "[ProcessMonitor] Update #120 completed in 0ms (parallel execution)",
                "[ProcessMonitor] Update #240 completed in 0ms (parallel execution)"}));
  // The missing samplers only; no update was slow.
  EXPECT_EQ(Lines(LogLevel::WARN).size(), 3u);
}

TEST_F(ProcessMonitorTest, SlowUpdateLogsAWarning) {
  CreateAndInitialize();
  log_.Clear();
  // The snapshot hook moves the fake clock 600 ms while the update runs, so the update measures
  // 600 ms and warns. The 2000 ms step makes the list refresh, and so the snapshot, due. It is
  // update #2 because Initialize performed #1.
  source_.OnSnapshot([this] { Advance(600); });
  AdvanceAndUpdate(2000);
  EXPECT_EQ(Lines(LogLevel::WARN),
            std::vector<std::string>{"[ProcessMonitor] Update #2 took 600ms (parallel execution)"});
}

TEST_F(ProcessMonitorTest, PassThatThrowsRunsAgainNextCycle) {
  CreateAndInitialize();
  // ThrowOnTimes(1) makes the CPU pass at 1000 ms fail. The pass runs again and succeeds at 1300
  // ms, and at 1600 ms it is only 300 ms old, so it is not due.
  source_.ThrowOnTimes(1);
  EXPECT_TRUE(UpdateAfter(1000).cpu);
  // Its stamp was not set, so 300 ms later it is due again; it does not
  // take the update down with it, and nothing is logged.
  EXPECT_TRUE(UpdateAfter(300).cpu);
  EXPECT_FALSE(UpdateAfter(300).cpu);
  EXPECT_TRUE(Lines(LogLevel::ERROR).empty());
}

}  // namespace
}  // namespace kestrune::testing
