/*
 * Tests the Linux counter monitor against a writable copy of the process fixture host. Initialize
 * opens the query and primes it with two collections, CollectData takes a new one, and the getters
 * return only what the last collection stored. Rate fields compare the last two collections over
 * the fake clock's elapsed time, so tests edit the copied proc files with BumpLine and advance the
 * clock before collecting. A failed Initialize or a Shutdown leaves every counter at zero, while
 * the process list comes from the process source and needs no query.
 */
#include "Core/hardware-monitoring/pdh_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Core/platform/process/linux_process_source.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/hardware-monitoring/process-monitoring/fake_process_source.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeProcessSource;
using testing::FixturePath;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr double kKiBPerMiB = 1024.0;

// Adds `deltas[i]` to the i-th number after the key of the line that starts
// with `key` followed by white space.
void BumpLine(const fs::path& file, const std::string& key, const std::vector<long>& deltas) {
  std::istringstream in(ReadFile(file));
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == key) {
      std::string rebuilt = first;
      long value = 0;
      // The rebuilt line joins key and numbers with single spaces and ends at the first word that
      // does not read as a number, so any later words on that line are dropped; "cpu 10 20" with
      // {700} becomes "cpu 710 20".
      for (std::size_t i = 0; words >> value; ++i) {
        rebuilt.append(" ").append(std::to_string(value + (i < deltas.size() ? deltas[i] : 0)));
      }
      line = rebuilt;
    }
    out += line + "\n";
  }
  WriteFile(file, out);
}

// A writable copy of the process fixture host and a counter monitor over it.
class PdhMonitorTest : public ::testing::Test {
 protected:
  PdhMonitorTest() {
    // copy_symlinks keeps the fixture's links as links in the copy instead of copying what they
    // point to.
    fs::copy(FixturePath("host/processes"), host_.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The pause between the priming collections passes on the fake clock.
    clock_.SetAutoAdvance(true);
    Logger::Instance().AttachSink(&log_);
  }
  // The logger is shared by the whole test binary and was handed log_'s address, so the sink is
  // detached before the fixture goes away.
  ~PdhMonitorTest() override { Logger::Instance().DetachSink(&log_); }

  // The monitor reads counters from the temp copy and reads processes through processes_, which
  // reads the same copy.
  PDHMonitor Make() { return PDHMonitor(platform::HostRoot(host_.path()), clock_, processes_); }
  fs::path File(const std::string& relative) const { return host_ / relative; }

  TempDir host_{"kestrune-pdh"};
  FakeClock clock_;
  // Declared after host_, so host_ is constructed first and its path exists when this reader is
  // built.
  platform::LinuxProcessSource processes_{platform::HostRoot(host_.path())};
  testing::CaptureLogSink log_;
};

TEST_F(PdhMonitorTest, LevelsFromTheLastCollection) {
  PDHMonitor monitor = Make();
  ASSERT_TRUE(monitor.Initialize());
  const PdhMemoryStats memory = monitor.GetMemoryStats();
  EXPECT_DOUBLE_EQ(memory.committed_mb, 1024.0);
  EXPECT_DOUBLE_EQ(memory.available_mb, 2048.0);  // passed through
  EXPECT_DOUBLE_EQ(memory.standby_cache_mb, 512.0);
  EXPECT_DOUBLE_EQ(memory.modified_list_mb, 2.0);
  EXPECT_DOUBLE_EQ(memory.pool_paged_mb, 100.0);
  EXPECT_DOUBLE_EQ(memory.pool_nonpaged_mb, 60.0);
  // The expected limit is the fixture's kibibyte figure divided by 1024, kept exact rather than
  // rounded.
  EXPECT_DOUBLE_EQ(memory.commit_limit_mb, 12341076 / kKiBPerMiB);

  const PdhSystemStats system = monitor.GetSystemStats();
  EXPECT_EQ(system.handle_count, 1234u);
  EXPECT_EQ(system.thread_count, 177u);
  EXPECT_EQ(system.system_calls_per_sec, 0.0);
  // Nothing changed between the two priming collections.
  EXPECT_EQ(memory.page_faults_per_sec, 0.0);
  EXPECT_EQ(system.interrupt_time_percent, 0.0);
}

TEST_F(PdhMonitorTest, RatesCompareTheLastTwoCollections) {
  PDHMonitor monitor = Make();
  ASSERT_TRUE(monitor.Initialize());
  // From here time moves only through Advance, so the interval below is exactly 0.5 s.
  clock_.SetAutoAdvance(false);

  BumpLine(File("proc/vmstat"), "pgfault", {500});
  BumpLine(File("proc/vmstat"), "pgmajfault", {50});
  BumpLine(File("proc/stat"), "ctxt", {20000});
  // user nice system idle iowait irq softirq: Δtotal 1000.
  BumpLine(File("proc/stat"), "cpu", {700, 0, 100, 170, 0, 20, 10});
  clock_.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(monitor.CollectData());

  const PdhMemoryStats memory = monitor.GetMemoryStats();
  // 500 extra faults over 0.5 s give 1000 per second; the 50 major faults give 100 page reads per
  // second, and the other 900 count as cache faults.
  EXPECT_DOUBLE_EQ(memory.page_faults_per_sec, 1000.0);
  EXPECT_DOUBLE_EQ(memory.cache_faults_per_sec, 900.0);
  EXPECT_DOUBLE_EQ(memory.page_reads_per_sec, 100.0);
  EXPECT_DOUBLE_EQ(memory.page_writes_per_sec, 0.0);

  const PdhSystemStats system = monitor.GetSystemStats();
  // 20000 switches over 0.5 s. Of the 1000 CPU ticks added, irq 20 gives 2 %, softirq 10 gives 1
  // %, and system 100 plus irq plus softirq makes 130, or 13 % privileged.
  EXPECT_DOUBLE_EQ(system.context_switches_per_sec, 40000.0);
  EXPECT_DOUBLE_EQ(system.interrupt_time_percent, 2.0);
  EXPECT_DOUBLE_EQ(system.dpc_time_percent, 1.0);
  EXPECT_DOUBLE_EQ(system.privileged_time_percent, 13.0);
  EXPECT_EQ(system.system_calls_per_sec, 0.0);
}

TEST_F(PdhMonitorTest, ReadsDoNotCollect) {
  PDHMonitor monitor = Make();
  ASSERT_TRUE(monitor.Initialize());
  // Adds 1048576 KiB, one more GiB, to the committed figure; the getters show it only after the
  // next CollectData.
  BumpLine(File("proc/meminfo"), "Committed_AS:", {1048576});
  EXPECT_DOUBLE_EQ(monitor.GetMemoryStats().committed_mb, 1024.0);
  EXPECT_DOUBLE_EQ(monitor.GetMemoryStats().committed_mb, 1024.0);
  ASSERT_TRUE(monitor.CollectData());
  EXPECT_DOUBLE_EQ(monitor.GetMemoryStats().committed_mb, 2048.0);
}

TEST_F(PdhMonitorTest, WithoutProcStatTheQueryDoesNotOpen) {
  fs::remove(File("proc/stat"));
  PDHMonitor monitor = Make();
  EXPECT_FALSE(monitor.Initialize());

  // Initialize fails at the missing file and logs exactly one error line.
  ASSERT_EQ(log_.Entries().size(), 1u);
  EXPECT_EQ(log_.Entries()[0].level, LogLevel::ERROR);
  EXPECT_EQ(log_.Entries()[0].category, LogCategory::sensors);
  EXPECT_EQ(log_.Entries()[0].text, "Failed to open PDH query: 2");

  EXPECT_FALSE(monitor.CollectData());
  const PdhSystemStats system = monitor.GetSystemStats();
  EXPECT_EQ(system.handle_count, 0u);
  EXPECT_EQ(system.thread_count, 0u);
  EXPECT_EQ(system.context_switches_per_sec, 0.0);
  EXPECT_EQ(system.interrupt_time_percent, 0.0);
  EXPECT_EQ(monitor.GetMemoryStats().committed_mb, 0.0);
  EXPECT_EQ(monitor.GetMemoryStats().available_mb, 0.0);
  // The process list does not need the query.
  EXPECT_EQ(monitor.GetTopProcesses(50, "memory").size(), 13u);
}

TEST_F(PdhMonitorTest, ShutdownClosesTheQuery) {
  PDHMonitor monitor = Make();
  ASSERT_TRUE(monitor.Initialize());
  monitor.Shutdown();
  EXPECT_FALSE(monitor.CollectData());
  EXPECT_EQ(monitor.GetMemoryStats().committed_mb, 0.0);
  // A second Shutdown on a closed query must also return quietly.
  monitor.Shutdown();
}

TEST_F(PdhMonitorTest, ProcessRecordsFromTheFixture) {
  PDHMonitor monitor = Make();
  const auto records = monitor.GetTopProcesses(50, "memory");
  ASSERT_FALSE(records.empty());
  const PdhProcessInfo& top = records.front();
  // Sorted by "memory", the fixture's process 612 heads the list.
  EXPECT_EQ(top.pid, 612u);
  EXPECT_EQ(top.name, "postgres");
  EXPECT_EQ(top.path, "/usr/lib/postgresql/15/bin/postgres");
  EXPECT_DOUBLE_EQ(top.working_set_mb, 100.0);
  EXPECT_DOUBLE_EQ(top.pagefile_mb, 60.0);
  EXPECT_EQ(top.handle_count, 5u);
  EXPECT_EQ(top.thread_count, 7u);
  EXPECT_EQ(top.age_seconds, 86400u - 12345u);
  EXPECT_EQ(top.cpu_percent, 0.0);

  // The idle process cannot be opened: only its id, name and thread count.
  for (const auto& record : records) {
    if (record.pid != 0) continue;
    EXPECT_EQ(record.name, "System Idle Process");
    EXPECT_EQ(record.path, "");
    EXPECT_EQ(record.working_set_mb, 0.0);
  }
}

TEST(PdhMonitorTopProcessesTest, CountAndOrder) {
  FakeClock clock;
  struct Case {
    int processes;
    int count;
    std::string sort_by;
    std::size_t expected;
  };
  // Process i is given i MiB as its first memory counter, so sorted by memory the highest pid
  // leads with working_set_mb equal to the process count; count caps the list, and zero or a
  // negative count gives none.
  const std::vector<Case> cases = {
      {30, 50, "cpu", 30},
      {200, 50, "cpu", 50},
      {200, 50, "memory", 50},
      {5, 0, "memory", 0},
      {5, -1, "memory", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processes);
    FakeProcessSource source;
    for (int i = 1; i <= c.processes; ++i) {
      FakeProcessSource::Process process;
      process.name.append("p").append(std::to_string(i));
      process.memory = platform::ProcessMemoryCounters{static_cast<std::uint64_t>(i) << 20, 0, 0};
      source.Set(static_cast<std::uint32_t>(i), process);
    }
    // A host root that does not exist leaves the process source as the only data the list can use.
    PDHMonitor monitor(platform::HostRoot("/nonexistent"), clock, source);
    const auto records = monitor.GetTopProcesses(c.count, c.sort_by);
    EXPECT_EQ(records.size(), c.expected);
    if (c.sort_by == "memory" && !records.empty()) {
      EXPECT_EQ(records.front().pid, static_cast<std::uint32_t>(c.processes));
      EXPECT_DOUBLE_EQ(records.front().working_set_mb, c.processes);
    }
  }
}

TEST(PdhMonitorTopProcessesTest, UnknownSortKeyKeepsSnapshotOrder) {
  FakeClock clock;
  FakeProcessSource source;
  for (std::uint32_t pid : {3u, 5u, 9u}) {
    FakeProcessSource::Process process;
    process.name = "p";
    process.memory = platform::ProcessMemoryCounters{pid << 20, 0, 0};
    source.Set(pid, process);
  }
  PDHMonitor monitor(platform::HostRoot("/nonexistent"), clock, source);
  // Sort keys match case-sensitively: any key here other than "memory" leaves the snapshot's
  // ascending pid order.
  for (const std::string key : {"CPU", "Memory", "name", ""}) {
    const auto records = monitor.GetTopProcesses(10, key);
    ASSERT_EQ(records.size(), 3u) << key;
    EXPECT_EQ(records[0].pid, 3u) << key;
    EXPECT_EQ(records[2].pid, 9u) << key;
  }
  const auto by_memory = monitor.GetTopProcesses(10, "memory");
  EXPECT_EQ(by_memory[0].pid, 9u);
}

}  // namespace
}  // namespace kestrune::hardware
