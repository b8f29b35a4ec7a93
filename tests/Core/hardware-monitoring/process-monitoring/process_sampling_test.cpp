/*
 * Checks the arithmetic of the process monitor's samples. It covers each process's CPU share of
 * the whole machine between two CPU passes, the idle and interrupts rows that take what is left,
 * and the memory figures in MiB with their fallbacks. Tests seed the fake source, initialize, add
 * busy time or edit counters, advance the fake clock and read the row for a pid. Unless a case
 * sets another count, the machine has four processors, so 1000 ms busy over 1000 ms is 1000 / 4000
 * = 25 %.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/hardware-monitoring/pdh_monitor.h"
#include "Core/platform/files/host_root.h"
#include "tests/Core/hardware-monitoring/process-monitoring/process_monitor_harness.h"
#include "tests/support/temp_dir.h"

namespace kestrune::testing {
namespace {

using hardware::PDHMonitor;

class ProcessSamplingTest : public ProcessMonitorHarness {
 protected:
  // Memory counters in MiB.
  static platform::ProcessMemoryCounters Memory(std::uint64_t working_set_mib,
                                                std::uint64_t private_mib) {
    // Counters are in bytes. The private amount fills both the second and the third field.
    return {working_set_mib * kMiB, private_mib * kMiB, private_mib * kMiB};
  }
};

// The share is busy time divided by interval times processor count, capped at 100. For example,
// 2000 ms on 4 processors over 1000 ms gives 2000 / 4000 = 50 %, and 5000 ms would give 125 %
// before the cap.
TEST_F(ProcessSamplingTest, CpuShareOfTheWholeMachine) {
  struct Case {
    std::uint32_t cpus;
    std::uint64_t busy_ms;
    std::int64_t interval_ms;
    double expected;
  };
  const std::vector<Case> cases = {
      {4, 2000, 1000, 50.0},
      {4, 5000, 1000, 100.0},  // more than the machine has: capped
      {8, 1000, 1000, 12.5},   // one busy thread
      {4, 1000, 2000, 12.5},
      {1, 0, 1000, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy_ms);
    source_.SetProcessorCount(c.cpus);
    source_.Set(100, Plain("busy"));
    CreateAndInitialize();
    AddBusy(100, c.busy_ms);
    AdvanceAndUpdate(c.interval_ms);
    EXPECT_DOUBLE_EQ(Row(100)->cpu_percent, c.expected);
    // Dropping the monitor lets the next case start from a fresh Initialize with its own processor
    // count.
    monitor_.reset();
  }
}

TEST_F(ProcessSamplingTest, NewProcessMeasuresFromItsRefresh) {
  CreateAndInitialize();
  Process late = Plain("late");
  late.times = platform::ProcessTimes{50'000'000, 50'000'000};  // 10 s before it was seen
  source_.Set(100, late);
  // The list refresh and the CPU pass run in the same cycle: no time has
  // passed since the entry took its first reading, so it keeps 0.
  AdvanceAndUpdate(2000);
  EXPECT_EQ(Row(100)->cpu_percent, 0.0);

  AddBusy(100, 500);
  AdvanceAndUpdate(1000);
  // The second interval holds 500 ms of busy time over 1000 ms on four processors: 500 / 4000 =
  // 12.5 %.
  EXPECT_DOUBLE_EQ(Row(100)->cpu_percent, 12.5);
}

// With ListTimes on, the snapshot carries each process's times. A cycle that both refreshes and
// runs the CPU pass uses those times instead of a separate read, and pid 100's read counter shows
// which source supplied them.
TEST_F(ProcessSamplingTest, AListingThatReadTheTimesServesTheCpuPassAfterIt) {
  source_.ListTimes(true);
  source_.Set(100, Plain("busy"));
  CreateAndInitialize();
  const int reads_at_start = source_.ReadsOf(100).times;

  // The list refresh and the CPU pass in one cycle: the times come from the
  // listing, 1000 ms in 2000 ms on four processors.
  AddBusy(100, 1000);
  AdvanceAndUpdate(2000);
  EXPECT_DOUBLE_EQ(Row(100)->cpu_percent, 12.5);
  EXPECT_EQ(source_.ReadsOf(100).times, reads_at_start);

  // A cycle without a refresh reads them.
  AddBusy(100, 1000);
  AdvanceAndUpdate(1000);
  EXPECT_DOUBLE_EQ(Row(100)->cpu_percent, 25.0);
  EXPECT_EQ(source_.ReadsOf(100).times, reads_at_start + 1);

  // The next refresh's listing again, measured from the last read.
  AddBusy(100, 200);
  AdvanceAndUpdate(1000);
  // From 3000 to 4000 ms: 200 / (1000 × 4) = 5 %, measured from the separate read at 3000 ms. The
  // refresh at 4000 ms again supplies the times.
  EXPECT_DOUBLE_EQ(Row(100)->cpu_percent, 5.0);
  EXPECT_EQ(source_.ReadsOf(100).times, reads_at_start + 1);
}

// At 2000 ms both the refresh and the memory pass are due, and the memory pass uses the listing's
// read, counted as listed_memory. At 3500 ms only the memory pass is due, since the list was
// refreshed 1500 ms earlier. It goes through the separate memory query and picks up the new 50
// MiB.
TEST_F(ProcessSamplingTest, TheMemoryPassRightAfterARefreshReadsTheListedProcesses) {
  Process process = Plain("p");
  process.memory = Memory(40, 10);
  source_.Set(100, process);
  CreateAndInitialize();
  const auto reads = [&] { return source_.ReadsOf(100); };
  const int listed_at_start = reads().listed_memory;

  AdvanceAndUpdate(2000);  // refresh and memory pass
  EXPECT_EQ(reads().listed_memory, listed_at_start + 1);
  EXPECT_EQ(Row(100)->memory_mb, 40u);
  const int memory_reads = reads().memory;
  source_.Edit(100, [](Process& p) { p.memory = Memory(50, 10); });
  AdvanceAndUpdate(1500);  // memory pass without a refresh: checked reads
  EXPECT_EQ(reads().listed_memory, listed_at_start + 1);
  EXPECT_GT(reads().memory, memory_reads);
  EXPECT_EQ(Row(100)->memory_mb, 50u);
}

TEST_F(ProcessSamplingTest, FailedReadKeepsTheFigureInTheSum) {
  source_.Set(100, Plain("a"));
  source_.Set(101, Plain("b"));
  CreateAndInitialize();
  AddBusy(100, 1200);
  AddBusy(101, 800);
  AdvanceAndUpdate(1000);
  // Two processes over 1000 ms on four processors: 1200 / 4000 = 30 % and 800 / 4000 = 20 %.
  EXPECT_DOUBLE_EQ(Row(100)->cpu_percent, 30.0);
  EXPECT_DOUBLE_EQ(Row(0)->cpu_percent, 50.0);  // idle = 100 − (30 + 20)

  std::optional<platform::ProcessTimes> saved;
  source_.Edit(100, [&](Process& p) {
    saved = p.times;
    p.times = std::nullopt;
  });
  AdvanceAndUpdate(1000);  // b was idle
  // With pid 100's times unreadable, its row keeps the last 30 %, and that figure still counts
  // against idle: 100 − 30 − 0 = 70.
  EXPECT_DOUBLE_EQ(Row(100)->cpu_percent, 30.0);
  EXPECT_DOUBLE_EQ(Row(101)->cpu_percent, 0.0);
  EXPECT_DOUBLE_EQ(Row(0)->cpu_percent, 70.0);

  // The sample stayed where it was, so the next reading covers both
  // seconds: 1600 ms in 2000 ms on four processors.
  source_.Edit(100, [&](Process& p) { p.times = saved; });
  AddBusy(100, 1600);
  AdvanceAndUpdate(1000);
  EXPECT_DOUBLE_EQ(Row(100)->cpu_percent, 20.0);
}

// Three processes at 1600 / 4000 = 40 % each sum to 120, and idle is floored at 0 rather than
// going negative. Next, only pid 100 is busy, at 400 / 4000 = 10 %, which leaves 90 for idle.
TEST_F(ProcessSamplingTest, IdleProcessTakesWhatIsLeft) {
  for (std::uint32_t pid : {100u, 101u, 102u}) source_.Set(pid, Plain("p" + std::to_string(pid)));
  CreateAndInitialize();
  for (std::uint32_t pid : {100u, 101u, 102u}) AddBusy(pid, 1600);  // 40 % each
  AdvanceAndUpdate(1000);
  EXPECT_DOUBLE_EQ(Row(100)->cpu_percent, 40.0);
  EXPECT_EQ(Row(0)->cpu_percent, 0.0);  // the others add up to 120

  AddBusy(100, 400);
  AdvanceAndUpdate(1000);
  EXPECT_DOUBLE_EQ(Row(0)->cpu_percent, 90.0);
  EXPECT_EQ(Row(0)->name, "System Idle Process");
  EXPECT_EQ(Row(0)->executable_path, "");
}

TEST_F(ProcessSamplingTest, SystemInterruptsTakesTheInterruptTime) {
  // Without a counter monitor: 0.
  CreateAndInitialize();
  AdvanceAndUpdate(1000);
  EXPECT_EQ(Row(kInterruptsPid)->cpu_percent, 0.0);
  monitor_.reset();

  // With one: its interrupt time since the previous CPU pass.
  TempDir host;
  // The cpu line follows the /proc/stat column order: user, nice, system, idle, iowait, irq,
  // softirq, then steal and guest fields.
  WriteFile(host / "proc/stat", "cpu  1000 0 500 8000 0 100 50 0 0 0\nctxt 10\n");
  // Auto-advance lets the PDH monitor's priming pause pass during Initialize. It is switched off
  // again so that only AdvanceAndUpdate moves the clock.
  clock_.SetAutoAdvance(true);
  CreateAndInitialize([&] {
    return std::make_unique<PDHMonitor>(platform::HostRoot(host.path()), clock_, source_);
  });
  clock_.SetAutoAdvance(false);
  // Δtotal 1000 ticks, of them 30 interrupt ticks.
  WriteFile(host / "proc/stat", "cpu  1500 0 600 8370 0 130 50 0 0 0\nctxt 20\n");
  AdvanceAndUpdate(1000);
  // Between the two files, user rises 500, system 100, idle 370 and irq 30, while softirq stays at
  // 50. That gives 30 / 1000 = 3 %, and with no busy process, idle takes the remaining 97.
  EXPECT_DOUBLE_EQ(Row(kInterruptsPid)->cpu_percent, 3.0);
  EXPECT_DOUBLE_EQ(Row(0)->cpu_percent, 97.0);
}

TEST_F(ProcessSamplingTest, MemoryFigures) {
  struct Case {
    std::string label;
    std::optional<platform::ProcessMemoryCounters> memory;
    std::optional<std::uint64_t> private_working_set;
    bool second_read_fails = false;
    std::optional<platform::ProcessBasicMemoryCounters> basic;
    std::uint64_t working_set_mb;
    std::uint64_t private_mb;
    std::uint64_t private_working_set_mb;
  };
  // Working set is 100 MiB throughout. The expected private working set is the reported figure
  // when it is non-zero. Otherwise it is the smaller of 78 and the private figure, or 75 when the
  // second query fails or only basic counters exist. It is zero when nothing is read. Figures are
  // truncated to whole MiB: 1.5 MiB gives 1 and one byte under a MiB gives 0.
  const std::vector<Case> cases = {
      {"measured", Memory(100, 60), 40 * kMiB, false, std::nullopt, 100, 60, 40},
      {"not reported: min(78, 60)", Memory(100, 60), std::nullopt, false, std::nullopt, 100, 60,
       60},
      {"reported as 0: min(78, 90)", Memory(100, 90), 0, false, std::nullopt, 100, 90, 78},
      {"second query fails: 75 %", Memory(100, 90), std::nullopt, true, std::nullopt, 100, 90,
       75},
      {"basic counters only", std::nullopt, std::nullopt, false,
       platform::ProcessBasicMemoryCounters{100 * kMiB, 40 * kMiB}, 100, 40, 75},
      {"no counters at all", std::nullopt, std::nullopt, false, std::nullopt, 0, 0, 0},
      {"fractions are dropped", platform::ProcessMemoryCounters{kMiB * 3 / 2, kMiB - 1, 0},
       kMiB + 1, false, std::nullopt, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Process process = Plain("m");
    process.memory = c.memory;
    process.private_working_set = c.private_working_set;
    process.second_memory_read_fails = c.second_read_fails;
    process.basic_memory = c.basic;
    source_.Set(100, process);
    CreateAndInitialize();
    const auto row = Row(100);
    EXPECT_EQ(row->memory_mb, c.working_set_mb);
    EXPECT_EQ(row->private_memory_mb, c.private_mb);
    EXPECT_EQ(row->private_working_set_mb, c.private_working_set_mb);
    // Resetting between cases makes each Initialize read that case's counters in its first memory
    // pass.
    monitor_.reset();
  }
}

// The memory pass at 1500 ms fails its query and leaves the figures from Initialize in place
// rather than zeroing them.
TEST_F(ProcessSamplingTest, FailedMemoryQueryKeepsTheFigures) {
  Process process = Plain("m");
  process.memory = Memory(100, 60);
  source_.Set(100, process);
  CreateAndInitialize();
  source_.Edit(100, [](Process& p) { p.memory = std::nullopt; });
  AdvanceAndUpdate(1500);
  EXPECT_EQ(Row(100)->memory_mb, 100u);
  EXPECT_EQ(Row(100)->private_memory_mb, 60u);
}

// Although the source reports 500 MiB for pid 0, the idle row's three memory figures stay 0 after
// a memory pass.
TEST_F(ProcessSamplingTest, IdleProcessNeverHasMemory) {
  source_.Edit(0, [](Process& p) { p.memory = Memory(500, 500); });
  CreateAndInitialize();
  AdvanceAndUpdate(1500);
  const auto idle = Row(0);
  EXPECT_EQ(idle->memory_mb, 0u);
  EXPECT_EQ(idle->private_memory_mb, 0u);
  EXPECT_EQ(idle->private_working_set_mb, 0u);
}

}  // namespace
}  // namespace kestrune::testing
