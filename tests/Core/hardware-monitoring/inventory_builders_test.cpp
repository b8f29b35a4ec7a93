// The CPU and memory records the facade builds from the counter and
// topology layer, over fixture trees.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/cpu_info_builder.h"
#include "Core/hardware-monitoring/disk_performance_counters.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/memory_info_builder.h"
#include "tests/Core/hardware-monitoring/fake_lhm_wrapper.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/fake_clock.h"

namespace kestrune::hardware::testing {
namespace {

using kestrune::testing::CpuTicks;
using kestrune::testing::HostTreeCopy;
using kestrune::testing::ProcStatText;

class InventoryBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.SetAutoAdvance(true); }

  HardwareMonitorOptions Options(const HostTreeCopy& tree) {
    HardwareMonitorOptions options;
    options.host_root = tree.Root();
    options.clock = &clock_;
    options.create_samplers = false;
    options.create_lhm_wrapper = [](std::stop_token) { return std::unique_ptr<ILHMWrapper>(); };
    return options;
  }

  kestrune::testing::FakeClock clock_;
};

TEST_F(InventoryBuildersTest, CpuRecordFromCountersAndTopology) {
  HostTreeCopy tree("intel-smt");  // 4 cores, 8 threads; cpufreq 3300..3370 MHz
  tree.Write("/proc/cpuinfo", "processor\t: 0\nmodel name\t:  \t12th Gen Intel(R) Core(TM) i3-12100 \t\n\n");
  std::map<int, CpuTicks> zero;
  std::map<int, CpuTicks> later;
  for (int cpu = 0; cpu < 8; ++cpu) {
    zero[cpu] = {0, 0};
    later[cpu] = {static_cast<std::uint64_t>(cpu * 10), 100 - cpu * 10u};
  }
  tree.Write("/proc/stat", ProcStatText({0, 0}, zero));
  HardwareMonitor monitor(Options(tree));
  tree.Write("/proc/stat", ProcStatText({40, 60}, later));

  const CpuInfo cpu = monitor.GetCpuInfo();
  EXPECT_EQ(cpu.name, "12th Gen Intel(R) Core(TM) i3-12100");
  EXPECT_EQ(cpu.cores, 4);
  EXPECT_EQ(cpu.threads, 8);
  EXPECT_DOUBLE_EQ(cpu.utilization_percent, 40.0);
  // Core i reads the first thread of core i (Windows position 2i).
  EXPECT_EQ(cpu.core_usages, (std::vector<double>{0.0, 10.0, 20.0, 30.0}));
  EXPECT_EQ(cpu.core_frequencies, (std::vector<double>{3300.0, 3310.0, 3320.0, 3330.0}));
  EXPECT_EQ(cpu.base_frequency, 3330.0);
  EXPECT_EQ(cpu.data_source, 1);
  EXPECT_TRUE(cpu.core_temperatures.empty());
  EXPECT_EQ(cpu.l1_cache, "N/A");
  EXPECT_EQ(cpu.socket_designation, "Unknown");
  EXPECT_EQ(cpu.turbo_boost_status, "Unknown");

  HardwareMonitor::Impl& impl = *monitor.ImplForTest();
  EXPECT_DOUBLE_EQ(impl.last_cpu_usage, 40.0);
  EXPECT_EQ(impl.last_core_usage, cpu.core_usages);
  EXPECT_EQ(impl.last_core_frequencies, cpu.core_frequencies);

  // No Impl: the default record.
  const CpuInfo none = GetCpuInfoFromMonitor(nullptr);
  EXPECT_EQ(none.data_source, 0);
  EXPECT_EQ(none.cores, 0);
  EXPECT_EQ(none.l1_cache, "N/A");
}

TEST_F(InventoryBuildersTest, CpuWithoutTopologyEstimatesCores) {
  HostTreeCopy tree;
  std::map<int, CpuTicks> zero;
  for (int cpu = 0; cpu < 6; ++cpu) zero[cpu] = {0, 0};
  tree.Write("/proc/stat", ProcStatText({0, 0}, zero));
  HardwareMonitor monitor(Options(tree));
  const CpuInfo cpu = monitor.GetCpuInfo();
  EXPECT_EQ(cpu.threads, 6);
  EXPECT_EQ(cpu.cores, 3);
  EXPECT_EQ(cpu.name, "");
  EXPECT_EQ(cpu.base_frequency, 0.0);  // no clock source at all
}

TEST_F(InventoryBuildersTest, MemoryRecordFromMeminfo) {
  const struct {
    const char* name;
    std::string meminfo;
    std::int32_t total, available, used, page_total, page_used, page_available, source;
  } cases[] = {
      {"commit above the limit",
       "MemTotal:       16219884 kB\nMemAvailable:   12164913 kB\nCommitLimit:    24000000 kB\n"
       "Committed_AS:   30000000 kB\n",
       15839, 11879, 3960, 23437, 29296, 0, 2},
      {"commit below the limit",
       "MemTotal:        8388608 kB\nMemAvailable:    2097152 kB\nCommitLimit:    10485760 kB\n"
       "Committed_AS:    4194304 kB\n",
       8192, 2048, 6144, 10240, 4096, 6144, 2},
      {"no meminfo", "", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostTreeCopy tree("intel-smt");
    tree.Remove("/proc/meminfo");
    if (!c.meminfo.empty()) tree.Write("/proc/meminfo", c.meminfo);
    HardwareMonitor monitor(Options(tree));
    const MemoryInfo memory = monitor.GetMemoryInfo();
    EXPECT_EQ(memory.total_mb, c.total);
    EXPECT_EQ(memory.available_mb, c.available);
    EXPECT_EQ(memory.used_mb, c.used);
    EXPECT_EQ(memory.page_file_total_mb, c.page_total);
    EXPECT_EQ(memory.page_file_usage_mb, c.page_used);
    EXPECT_EQ(memory.virtual_available_mb, c.page_available);
    EXPECT_EQ(memory.data_source, c.source);
    if (c.total > 0) {
      EXPECT_DOUBLE_EQ(memory.utilization_percent, 100.0 * c.used / c.total);
    }
    // Without a PDH monitor the pool, commit and cache figures stay 0; the
    // module part keeps its defaults.
    EXPECT_EQ(memory.paged_pool_mb, 0);
    EXPECT_EQ(memory.cached_mb, 0);
    EXPECT_TRUE(memory.modules.empty());
    EXPECT_EQ(memory.memory_type, "Unknown");
    EXPECT_EQ(memory.module_count, 0);
  }
  EXPECT_EQ(GetMemoryInfoFromMonitor(nullptr).total_mb, 0);
}

TEST_F(InventoryBuildersTest, CompanionMemoryLoadWins) {
  HostTreeCopy tree("intel-smt");
  FakeLHMState state;
  state.reply.memory = {{"Memory", "/ram/load/0", "Total Memory", "Load", 42.5, 0, 0},
                        {"Virtual Memory", "/ram/load/1", "Total Memory", "Load", 99.0, 0, 0}};
  HardwareMonitorOptions options = Options(tree);
  options.create_lhm_wrapper = [&](std::stop_token token) {
    return std::make_unique<FakeLHMWrapper>(state, std::move(token));
  };
  HardwareMonitor monitor(std::move(options));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!monitor.GetLHMStatus().ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(monitor.GetLHMStatus().ready);
  monitor.StartSensorCycle();
  EXPECT_DOUBLE_EQ(monitor.GetMemoryInfo().utilization_percent, 42.5);
}

TEST_F(InventoryBuildersTest, LeastGettersAndBaselineReset) {
  HostTreeCopy tree("intel-smt");
  HardwareMonitor monitor(Options(tree));
  EXPECT_EQ(monitor.GetGpuInfo().name, "");
  EXPECT_EQ(monitor.GetMotherboardInfo().manufacturer, "ASUSTeK COMPUTER INC.");  // from DMI
  EXPECT_TRUE(monitor.GetDiskInfo().empty());
  EXPECT_TRUE(monitor.GetNetworkAdapters().empty());

  {
    std::lock_guard lock(StorageMutex());
    VolumeSampleTable()["C"].valid = true;
  }
  ResetDiskPerformanceBaselines();
  std::lock_guard lock(StorageMutex());
  EXPECT_TRUE(VolumeSampleTable().empty());
}

}  // namespace
}  // namespace kestrune::hardware::testing
