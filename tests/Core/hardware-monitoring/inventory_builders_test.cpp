// The CPU and memory records the facade builds from the counter and
// topology layer, over fixture trees.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/cpu_info_builder.h"
#include "Core/hardware-monitoring/disk_performance_counters.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/memory_info_builder.h"
#include "Core/platform/firmware/smbios_table.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/hardware-monitoring/companion_monitor.h"
#include "Core/hardware-monitoring/storage_state.h"
#include "tests/Core/hardware-monitoring/fake_lhm_wrapper.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cpuid.h"
#include "tests/support/fake_management_data.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware::testing {
namespace {

using kestrune::testing::CpuTicks;
using kestrune::testing::HostTreeCopy;
using kestrune::testing::ProcStatText;

class InventoryBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.SetAutoAdvance(true); }

  // Builds options aimed at the given fixture tree, with the fixture's fake clock and no samplers.
  // The companion factory returns an empty pointer, so these monitors have no companion wrapper.
  // The tests that need samplers set create_samplers to true themselves.
  HardwareMonitorOptions Options(const HostTreeCopy& tree) {
    HardwareMonitorOptions options;
    options.host_root = tree.Root();
    options.clock = &clock_;
    options.create_samplers = false;
    options.create_lhm_wrapper = [](std::stop_token) { return std::unique_ptr<ILHMWrapper>(); };
    return options;
  }

  // The test fills the fake state's reply lists before this call. The monitor is returned on the
  // heap, unlike the stack monitors built straight from Options.
  std::unique_ptr<HardwareMonitor> StartWithCompanion(const HostTreeCopy& tree, FakeLHMState& state) {
    return StartMonitorWithCompanion(Options(tree), state);
  }

  // The one fake clock is shared by every monitor and storage state a test builds from Options or
  // the storage seams.
  kestrune::testing::FakeClock clock_;
};

TEST_F(InventoryBuildersTest, CpuRecordFromCountersAndTopology) {
  HostTreeCopy tree("intel-smt");  // 4 cores, 8 threads; cpufreq 3300..3370 MHz
  // The brand text is padded with spaces and tabs on both sides, and the record is expected to
  // carry it trimmed.
  tree.Write("/proc/cpuinfo", "processor\t: 0\nmodel name\t:  \t12th Gen Intel(R) Core(TM) i3-12100 \t\n\n");
  std::map<int, CpuTicks> zero;
  std::map<int, CpuTicks> later;
  for (int cpu = 0; cpu < 8; ++cpu) {
    zero[cpu] = {0, 0};
    // Thread i gets 10i busy ticks and 100 - 10i idle ticks, so its load over the interval is 10i
    // percent. For thread 3 that is 30 of 100, or 30%.
    later[cpu] = {static_cast<std::uint64_t>(cpu * 10), 100 - cpu * 10u};
  }
  // The monitor is built while every counter reads zero, and the rewrite after construction gives
  // the second sample. The totals {40, 60} then give 40 busy ticks out of 100, or 40%.
  tree.Write("/proc/stat", ProcStatText({0, 0}, zero));
  const auto cpuid = kestrune::testing::FakeCpuid::FromFixture("intel-family6-model167.txt");
  HardwareMonitorOptions options = Options(tree);
  // The fake register set supplies the cache, stepping, C-state, P-state and turbo texts checked
  // below.
  options.cpuid = &cpuid;
  HardwareMonitor monitor(std::move(options));
  tree.Write("/proc/stat", ProcStatText({40, 60}, later));

  const CpuInfo cpu = monitor.GetCpuInfo();
  EXPECT_EQ(cpu.name, "12th Gen Intel(R) Core(TM) i3-12100");
  EXPECT_EQ(cpu.cores, 4);
  EXPECT_EQ(cpu.threads, 8);
  EXPECT_DOUBLE_EQ(cpu.utilization_percent, 40.0);
  // Core i reads the first thread of core i (Windows position 2i).
  EXPECT_EQ(cpu.core_usages, (std::vector<double>{0.0, 10.0, 20.0, 30.0}));
  EXPECT_EQ(cpu.core_frequencies, (std::vector<double>{3300.0, 3310.0, 3320.0, 3330.0}));
  // Here the base frequency equals the largest of the four core clocks.
  EXPECT_EQ(cpu.base_frequency, 3330.0);
  // Source 1 is expected when the counters are read without a companion. The null case below gives
  // 0.
  EXPECT_EQ(cpu.data_source, 1);
  EXPECT_TRUE(cpu.core_temperatures.empty());
  // The register set's texts; the socket from the tree's identifier.
  EXPECT_EQ(cpu.l1_cache, "64 KB I + 48 KB (Data)");
  EXPECT_EQ(cpu.l2_cache, "2 MB");
  EXPECT_EQ(cpu.l3_cache, "480 MB");
  EXPECT_EQ(cpu.socket_designation, "LGA1700");
  EXPECT_EQ(cpu.manufacturing_process, "Intel 7 (10nm)");
  EXPECT_EQ(cpu.die_size, "");
  EXPECT_EQ(cpu.stepping, "Family 6 Model 167 Stepping 1");
  EXPECT_EQ(cpu.c_states, "Basic C-states (C0, C1)");
  EXPECT_EQ(cpu.p_states, "Processor throttling available");
  EXPECT_EQ(cpu.turbo_boost_status, "No turbo mode detected");

  // The Impl keeps the last load, per-core loads and clocks it returned, and they must match the
  // record just built.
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

// The pairs show cores as half the logical count when the tree has no topology, with a single
// logical CPU still giving one core.
TEST_F(InventoryBuildersTest, CpuWithoutTopologyEstimatesCores) {
  for (const auto& [logical, cores] : {std::pair{6, 3}, std::pair{8, 4}, std::pair{1, 1}}) {
    // A default tree, given only the /proc/stat written here.
    HostTreeCopy tree;
    std::map<int, CpuTicks> zero;
    for (int cpu = 0; cpu < logical; ++cpu) zero[cpu] = {0, 0};
    tree.Write("/proc/stat", ProcStatText({0, 0}, zero));
    HardwareMonitor monitor(Options(tree));
    const CpuInfo cpu = monitor.GetCpuInfo();
    EXPECT_EQ(cpu.threads, logical);
    EXPECT_EQ(cpu.cores, cores);
    EXPECT_EQ(cpu.name, "");  // no cpuinfo: no brand text, the other fields still
    EXPECT_EQ(cpu.base_frequency, 0.0);  // no clock source at all
    EXPECT_EQ(cpu.data_source, 1);
  }
}

// The companion's readings over the counters of the intel-smt tree: four
// cores with loads 0, 10, 20, 30 and clocks 3300..3330 MHz.
TEST_F(InventoryBuildersTest, CpuCompanionRules) {
  using Sensors = std::vector<LHMSensorData>;
  // Every reading shares one identifier and one hardware name, and only the sensor name, type and
  // value vary between cases.
  auto reading = [](const char* name, const char* type, double value) {
    return LHMSensorData{name, "/cpu/0", "CPU", type, value, 0, 0};
  };
  // The cpu and motherboard lists go into the fake companion's reply, and check inspects the CPU
  // record built over them.
  struct Case {
    const char* name;
    Sensors cpu;
    Sensors motherboard;
    std::function<void(const CpuInfo&)> check;
  };
  // Fan values are truncated toward zero (1850.9 gives 1850, 1200.7 gives 1200). A value too large
  // for int32 becomes INT32_MAX, and a hugely negative one counts as no fan, giving 0.
  const Case cases[] = {
      {"a core temperature whose name says CPU",
       {reading("CPU Core #1", "Temperature", 55.0)}, {}, [](const CpuInfo& c) {
         EXPECT_EQ(c.temperature_celsius, 55.0);
         // The temperature list reaches the highest core named, #1 here, so index 0 holds 0.0 as
         // filler.
         EXPECT_EQ(c.core_temperatures, (std::vector<double>{0.0, 55.0}));
       }},
      {"package temperature, voltage, power",
       {reading("Core (Tctl/Tdie)", "Temperature", 61.0), reading("CPU Core", "Voltage", 1.2),
        reading("CPU Cores", "Power", 30.0), reading("CPU Package", "Power", 65.0)},
       {}, [](const CpuInfo& c) {
         EXPECT_EQ(c.temperature_celsius, 61.0);
         EXPECT_EQ(c.voltage_volts, 1.2);
         // Package power (65 W) is reported over the "CPU Cores" power reading (30 W).
         EXPECT_EQ(c.power_watts, 65.0);
       }},
      {"loads: bounds exclusive, earlier entries compared",
       {reading("CPU Core #1", "Load", 100.0), reading("CPU Core #2", "Load", 0.0),
        reading("CPU Core #3", "Load", 42.5), reading("CPU Total", "Load", 55.0)},
       {}, [](const CpuInfo& c) { EXPECT_EQ(c.core_usages, (std::vector<double>{0.0, 10.0, 42.5, 30.0})); }},
      {"core clocks by their first number",
       {reading("Core #3", "Clock", 4000.0), reading("Core #0", "Clock", 4100.0),
        reading("Core #9", "Clock", 4200.0), reading("Core #123456789012", "Clock", 4300.0)},
       {}, [](const CpuInfo& c) {
         // Core #9 and the twelve-digit number fall outside the four cores and are dropped.
         // Positions no reading reached keep the counters' 3310 and 3330.
         EXPECT_EQ(c.core_frequencies, (std::vector<double>{4100.0, 3310.0, 4000.0, 3330.0}));
       }},
      {"a package clock well above lifts every core",
       {reading("CPU Package", "Clock", 4800.0)}, {}, [](const CpuInfo& c) {
         // 4800 MHz is far above the counters' highest core clock, 3330, so it replaces all four.
         EXPECT_EQ(c.core_frequencies, (std::vector<double>{4800.0, 4800.0, 4800.0, 4800.0}));
       }},
      {"a package clock near the cores changes nothing",
       {reading("Cores (Average)", "Clock", 3350.0)}, {}, [](const CpuInfo& c) {
         // 3350 MHz sits within 20 MHz of the counters' 3330, and the per-core clocks stay as the
         // counters gave them.
         EXPECT_EQ(c.core_frequencies, (std::vector<double>{3300.0, 3310.0, 3320.0, 3330.0}));
       }},
      {"no CPU fan above 0: the fastest fan",
       {}, {reading("System Fan", "Fan", 1850.9), reading("CPU Fan", "Fan", 0.0)},
       [](const CpuInfo& c) { EXPECT_EQ(c.fan_rpm, 1850); }},
      {"the CPU fan first", {}, {reading("System Fan", "Fan", 2000.0), reading("CPU Fan", "Fan", 1200.7)},
       [](const CpuInfo& c) { EXPECT_EQ(c.fan_rpm, 1200); }},
      {"huge companion values are clamped", {}, {reading("CPU Fan", "Fan", 1e300)},
       [](const CpuInfo& c) { EXPECT_EQ(c.fan_rpm, INT32_MAX); }},
      {"negative huge values are not fans", {}, {reading("System Fan", "Fan", -1e300)},
       [](const CpuInfo& c) { EXPECT_EQ(c.fan_rpm, 0); }},
  };
  // Each case gets a fresh tree and fake state, so one case's readings never reach the next. The
  // ticks match the first test, so any value no reading overrides is 0, 10, 20, 30 for loads and
  // 3300..3330 for clocks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostTreeCopy tree("intel-smt");
    std::map<int, CpuTicks> zero, later;
    for (int cpu = 0; cpu < 8; ++cpu) {
      zero[cpu] = {0, 0};
      later[cpu] = {static_cast<std::uint64_t>(cpu * 10), 100 - cpu * 10u};
    }
    tree.Write("/proc/stat", ProcStatText({0, 0}, zero));
    FakeLHMState state;
    state.reply.cpu = c.cpu;
    state.reply.motherboard = c.motherboard;
    auto monitor = StartWithCompanion(tree, state);
    // As in the first test, the second counter sample is written only after the monitor exists, so
    // the load comes from the difference between the two.
    tree.Write("/proc/stat", ProcStatText({40, 60}, later));
    c.check(monitor->GetCpuInfo());
  }
}

TEST_F(InventoryBuildersTest, MemoryRecordFromMeminfo) {
  // Figures are in MB: the kB values are divided by 1024 and truncated. 16219884 kB gives 15839
  // and 12164913 kB gives 11879, leaving 3960 used. In the first case Committed_AS is 29296 MB,
  // more than the 15839 MB page file, and usage is expected to stop at the page file's size with 0
  // left. In the second case the page file is 8192 + 2048 = 10240, 4096 is committed, and 6144 is
  // left. CommitLimit plays no part in either.
  const struct {
    const char* name;
    std::string meminfo;
    std::int32_t total, available, used, page_total, page_used, page_available, source;
  } cases[] = {
      // The page file is RAM plus swap (no SwapTotal line: none).
      {"commit above the limit",
       "MemTotal:       16219884 kB\nMemAvailable:   12164913 kB\nCommitLimit:    24000000 kB\n"
       "Committed_AS:   30000000 kB\n",
       15839, 11879, 3960, 15839, 15839, 0, 2},
      {"commit below the limit",
       "MemTotal:        8388608 kB\nMemAvailable:    2097152 kB\nSwapTotal:       2097152 kB\n"
       "CommitLimit:     6291456 kB\nCommitted_AS:    4194304 kB\n",
       8192, 2048, 6144, 10240, 4096, 6144, 2},
      {"no meminfo", "", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostTreeCopy tree("intel-smt");
    // Removing the file before the conditional write means the empty case has no meminfo at all,
    // rather than an empty one.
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
      // Checked only for a positive total, which keeps the expectation itself from dividing by
      // zero in the empty case.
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

// The installed modules come from the firmware's table once, when the
// monitor is built; the record reports their total.
TEST_F(InventoryBuildersTest, MemoryModulesFromTheDesktopTable) {
  HostTreeCopy tree("desktop-smbios");
  // MemTotal here is 64000 MB, yet the record's total is the modules' 73728. Available still comes
  // from MemAvailable: 32768000 kB is 32000 MB.
  tree.Write("/proc/meminfo", "MemTotal: 65536000 kB\nMemAvailable: 32768000 kB\nSwapTotal: 0 kB\n");
  HardwareMonitor monitor(Options(tree));
  const MemoryInfo memory = monitor.GetMemoryInfo();
  ASSERT_EQ(memory.modules.size(), 4u);
  struct Expected {
    const char* manufacturer;
    const char* part;
    const char* serial;
    const char* capacity;
    const char* speed;
    const char* configured;
    const char* voltage;
    const char* type;
    const char* bank;
  };
  const Expected expected[] = {
      {"G.Skill", "F4-3200C16-16GVK", "N/A", "16 GB", "3200 MHz", "3200 MHz", "1.20V", "DDR4", "BANK 0"},
      {"Samsung", "M378A4G43AB2-CWE", "1A2B3C4D", "32 GB", "3200 MHz", "3200 MHz", "1.20V", "DDR4", "BANK 2"},
      {"Kingston (ICs: Samsung)", "KHX3200C16D4/16GX", "N/A", "16 GB", "3200 MHz", "3200 MHz", "1.35V", "DDR4",
       "BANK 4"},
      {"Samsung", "M378A1K43CB2-C?D", "N/A", "8 GB", "2666 MHz", "2666 MHz", "1.20V", "DDR4", "BANK 5"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const MemoryModuleInfo& m = memory.modules[i];
    SCOPED_TRACE(i);
    // Module numbers start at 1, in table order.
    EXPECT_EQ(m.module_number, static_cast<int>(i + 1));
    EXPECT_EQ(m.manufacturer, expected[i].manufacturer);
    EXPECT_EQ(m.part_number, expected[i].part);
    EXPECT_EQ(m.serial_number, expected[i].serial);
    EXPECT_EQ(m.capacity, expected[i].capacity);
    EXPECT_EQ(m.rated_speed, expected[i].speed);
    EXPECT_EQ(m.configured_speed, expected[i].configured);
    EXPECT_EQ(m.voltage, expected[i].voltage);
    EXPECT_EQ(m.memory_type, expected[i].type);
    EXPECT_EQ(m.form_factor, "DIMM");
    EXPECT_EQ(m.bank_label, expected[i].bank);
  }
  EXPECT_EQ(memory.module_count, 4);
  EXPECT_EQ(memory.bank_count, 4);
  // The summary fields match the first module. The speed, for example, is 3200 MHz, although the
  // fourth module runs at 2666.
  EXPECT_EQ(memory.memory_manufacturer, "G.Skill");
  EXPECT_EQ(memory.memory_type, "DDR4");
  EXPECT_EQ(memory.memory_speed, "3200 MHz");
  EXPECT_EQ(memory.memory_form_factor, "DIMM");
  EXPECT_EQ(memory.total_mb, 73728);  // installed: 16 + 32 + 16 + 8 GiB
  EXPECT_EQ(memory.available_mb, 32000);
  EXPECT_EQ(memory.used_mb, 73728 - 32000);
  EXPECT_DOUBLE_EQ(memory.utilization_percent, 100.0 * (73728 - 32000) / 73728);
  EXPECT_EQ(memory.data_source, 2);

  // The laptop's soldered and SODIMM modules, one of unknown size.
  HostTreeCopy laptop("laptop-smbios");
  HardwareMonitor laptop_monitor(Options(laptop));
  const MemoryInfo small = laptop_monitor.GetMemoryInfo();
  ASSERT_EQ(small.modules.size(), 4u);
  EXPECT_EQ(small.modules[0].manufacturer, "Mushkin");  // "M" prefix, the table as it stands
  EXPECT_EQ(small.modules[0].form_factor, "Other");
  EXPECT_EQ(small.modules[0].memory_type, "LPDDR5");
  EXPECT_EQ(small.modules[0].voltage, "0.50V");
  EXPECT_EQ(small.modules[1].manufacturer, "Crucial");
  EXPECT_EQ(small.modules[1].form_factor, "SODIMM");
  EXPECT_EQ(small.modules[1].memory_type, "DDR5");
  EXPECT_EQ(small.modules[1].configured_speed, "5600 MHz");
  EXPECT_EQ(small.modules[1].voltage, "Unknown");
  EXPECT_EQ(small.modules[2].manufacturer, "Micron Technology");
  EXPECT_EQ(small.modules[2].capacity, "0 GB");  // 512 KiB
  EXPECT_EQ(small.modules[3].capacity, "Unknown");
  // Only the two modules with a known size of at least 1 GB add to the total. The 512 KiB one and
  // the unknown one add nothing.
  EXPECT_EQ(small.total_mb, 8192 + 16384);
}

// Every memory source is optional; a missing status never reads as full.
TEST_F(InventoryBuildersTest, MemoryStatusMissingWithModules) {
  HostTreeCopy tree("intel-smt");
  tree.Remove("/proc/meminfo");
  auto rows = std::make_shared<kestrune::testing::FakeManagementData>();
  // A single management row of 8589934592 bytes, which is 8192 MB. No other memory source exists
  // in this tree.
  rows->AddRows({{{"Capacity", std::string("8589934592")}, {"BankLabel", std::string("BANK 0")}}});
  HardwareMonitorOptions options = Options(tree);
  options.management_data = rows;
  HardwareMonitor monitor(std::move(options));
  const MemoryInfo memory = monitor.GetMemoryInfo();
  EXPECT_EQ(memory.total_mb, 8192);
  // With meminfo removed, available and used stay 0 and utilization stays 0.0, not 100. The source
  // is 0 even though a module was found.
  EXPECT_EQ(memory.available_mb, 0);
  EXPECT_EQ(memory.used_mb, 0);
  EXPECT_EQ(memory.utilization_percent, 0.0);
  EXPECT_EQ(memory.data_source, 0);
  EXPECT_EQ(memory.module_count, 1);
}

// The pool, commit and cache figures are collected at every build, from
// the monitor's own root.
TEST_F(InventoryBuildersTest, MemoryCountersFollowMeminfo) {
  HostTreeCopy tree("processes");
  HardwareMonitorOptions options = Options(tree);
  // Samplers are enabled here, unlike the Options default, and the pool, commit and cache figures
  // depend on them.
  options.create_samplers = true;
  HardwareMonitor monitor(std::move(options));
  const MemoryInfo first = monitor.GetMemoryInfo();
  EXPECT_GT(first.committed_mb, 0);
  EXPECT_EQ(first.cached_mb, 512 + 2);  // Inactive(file) + Dirty + Writeback
  EXPECT_GT(first.paged_pool_mb, 0);

  // Only the Committed_AS and Inactive(file) lines are replaced, and every other line is kept.
  // Dirty and Writeback therefore still add their 2 MB to the second read.
  const std::string meminfo = kestrune::testing::ReadFile(tree.Root().Path("/proc/meminfo"));
  std::string rewritten;
  std::istringstream lines(meminfo);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Committed_AS:")) line = "Committed_AS:    8388608 kB";
    if (line.starts_with("Inactive(file):")) line = "Inactive(file):  2097152 kB";
    rewritten += line + "\n";
  }
  tree.Write("/proc/meminfo", rewritten);
  // The same monitor, not rebuilt: 8388608 kB reads as 8192 MB and 2097152 kB as 2048 MB, so these
  // figures are reread on each GetMemoryInfo call.
  const MemoryInfo second = monitor.GetMemoryInfo();
  EXPECT_EQ(second.committed_mb, 8192);
  EXPECT_EQ(second.cached_mb, 2048 + 2);
}

class InventoryBuildersLogTest : public InventoryBuildersTest {
 protected:
  // The sink is attached in the constructor, before any monitor in a test body exists, so
  // construction-time log lines are captured. The destructor detaches it, so the logger is left
  // holding no pointer to the destroyed member.
  InventoryBuildersLogTest() { Logger::Instance().AttachSink(&log_); }
  ~InventoryBuildersLogTest() override { Logger::Instance().DetachSink(&log_); }

  // Returns the texts of captured entries at exactly the given level whose text contains the given
  // fragment, in the order they were logged.
  std::vector<std::string> Lines(LogLevel level, const std::string& part) const {
    std::vector<std::string> lines;
    for (const auto& e : log_.Entries()) {
      if (e.level == level && e.text.find(part) != std::string::npos) lines.push_back(e.text);
    }
    return lines;
  }

  kestrune::testing::CaptureLogSink log_;
};

// A module row whose capacity is not a number costs the module list only:
// the process monitor after it is still built.
TEST_F(InventoryBuildersLogTest, BadModuleRowKeepsTheProcessMonitor) {
  HostTreeCopy tree("processes");
  auto rows = std::make_shared<kestrune::testing::FakeManagementData>();
  rows->AddRows({{{"Capacity", std::string("sixteen gigabytes")}}});
  HardwareMonitorOptions options = Options(tree);
  options.create_samplers = true;
  options.management_data = rows;
  HardwareMonitor monitor(std::move(options));
  // Exactly one constructor error is expected, and it must quote the unparsable capacity text.
  const auto errors = Lines(LogLevel::ERROR, "Exception in HardwareMonitor::Impl constructor: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("sixteen gigabytes"), std::string::npos);
  // The failed row leaves the memory cache marked invalid and the module list empty. The process
  // monitor built later in the constructor must still exist and answer without throwing.
  EXPECT_FALSE(monitor.ImplForTest()->cached_memory_valid);
  EXPECT_TRUE(monitor.GetMemoryInfo().modules.empty());
  ASSERT_NE(monitor.ImplForTest()->process_monitor, nullptr);
  EXPECT_NO_THROW(monitor.UpdateProcesses());
  EXPECT_NO_THROW(monitor.GetTopProcesses(0, 5));
}

TEST_F(InventoryBuildersLogTest, UnreadableAndTruncatedTables) {
  // A folder where the table should be: the connect error, once; the rest
  // of the monitor starts.
  HostTreeCopy folder("desktop-smbios");
  folder.Remove("/sys/firmware/dmi/tables/DMI");
  // A directory at the table's path makes reading the table fail while the path still exists.
  std::filesystem::create_directories(folder.Root().Path("/sys/firmware/dmi/tables/DMI"));
  {
    HardwareMonitor monitor(Options(folder));
    // The expected list holds exactly one line, so the connect error must be logged once.
    EXPECT_EQ(Lines(LogLevel::ERROR, "WMI"),
              (std::vector<std::string>{"Could not connect to WMI namespace. Error code = 0x80004005"}));
    EXPECT_TRUE(monitor.GetMemoryInfo().modules.empty());
    // The CPU record is still built from the counters despite the failed table.
    EXPECT_EQ(monitor.GetCpuInfo().data_source, 1);
  }

  // Cut inside the last populated slot: a warning with where and how many,
  // and the modules before the cut.
  log_.Clear();
  HostTreeCopy cut("desktop-smbios");
  const std::string blob = kestrune::testing::ReadFile(cut.Root().Path("/sys/firmware/dmi/tables/DMI"));
  const platform::SmbiosTable table = platform::SmbiosTable::Parse(blob);
  // structures()[9] is the tenth structure. Keeping 30 bytes past its start leaves it incomplete,
  // so the warning names its offset and counts the nine before it. Those nine hold three memory
  // modules.
  const std::size_t last_slot = table.structures()[9].offset;
  cut.Write("/sys/firmware/dmi/tables/DMI", blob.substr(0, last_slot + 30));
  HardwareMonitor monitor(Options(cut));
  EXPECT_EQ(Lines(LogLevel::WARN, "[SMBIOS]"),
            (std::vector<std::string>{"[SMBIOS] Table malformed at offset " + std::to_string(last_slot) +
                                      "; 9 structures read"}));
  EXPECT_EQ(monitor.GetMemoryInfo().modules.size(), 3u);
}

TEST_F(InventoryBuildersTest, CompanionMemoryLoadWins) {
  HostTreeCopy tree("intel-smt");
  FakeLHMState state;
  // The "Memory" load (42.5) sets utilization. The "Virtual Memory" load of 99 does not.
  state.reply.memory = {{"Memory", "/ram/load/0", "Total Memory", "Load", 42.5, 0, 0},
                        {"Virtual Memory", "/ram/load/1", "Total Memory", "Load", 99.0, 0, 0}};
  auto monitor = StartWithCompanion(tree, state);
  EXPECT_DOUBLE_EQ(monitor->GetMemoryInfo().utilization_percent, 42.5);
}

TEST_F(InventoryBuildersTest, LeastGettersAndBaselineReset) {
  HostTreeCopy tree("intel-smt");  // no mount table: no volume
  platform::VolumeTable volumes(tree.Root());
  std::int64_t bytes = 0;
  StorageState::Seams seams;
  seams.volumes = &volumes;
  seams.clock = &clock_;
  // The counters seam reads bytes by reference, so the test sets each volume's bytes read just
  // before sampling.
  seams.counters = [&bytes](const platform::Volume&) {
    DiskPerformance counters;
    counters.bytes_read = bytes;
    return std::optional<DiskPerformance>(counters);
  };
  // smartctl is turned off for this storage state.
  seams.enable_smartctl = [] { return false; };
  StorageState storage(seams);
  HardwareMonitorOptions options = Options(tree);
  options.storage_state = &storage;
  HardwareMonitor monitor(std::move(options));
  // On this tree the GPU record carries the placeholder name, and the disk and adapter lists are
  // empty.
  EXPECT_EQ(monitor.GetGpuInfo().name, "GPU Not Detected");
  EXPECT_EQ(monitor.GetMotherboardInfo().manufacturer, "ASUSTeK COMPUTER INC.");  // from DMI
  EXPECT_TRUE(monitor.GetDiskInfo().empty());
  EXPECT_TRUE(monitor.GetNetworkAdapters().empty());

  // A reset forgets the baseline: the next sample shows zeros, the one
  // after it rates again.
  platform::Volume c;
  c.letter = 'C';
  // Each sample moves the clock 1 s, adds 1 MiB to the bytes read, samples volume C into a fresh
  // record and returns its read speed.
  const auto sample = [&] {
    DiskInfo record;
    clock_.Advance(std::chrono::seconds(1));
    bytes += 1048576;
    storage.SampleVolume(c, record);
    return record.read_speed_mbps;
  };
  // The first sample only sets the baseline. Its speed is not checked.
  sample();
  EXPECT_GT(sample(), 0.0);
  storage.ResetBaselines();
  // After ResetBaselines the next sample gives 0 because it has no baseline, and the one after it
  // rates against the new baseline again.
  EXPECT_EQ(sample(), 0.0);
  EXPECT_GT(sample(), 0.0);
  ResetDiskPerformanceBaselines();  // the process-wide state's, callable from anywhere
}

}  // namespace
}  // namespace kestrune::hardware::testing
