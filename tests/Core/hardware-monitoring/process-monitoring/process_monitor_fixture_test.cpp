/*
 * Checks the process monitor against a captured host tree, read through a Linux process source and
 * a systemd service lookup that share one fixture root. The fixture builds a single monitor in its
 * constructor with a fake clock and a PDH counter monitor over the same root, source and clock,
 * and initializes it before any test body runs. Row scans the CPU view for one pid, and a limit of
 * 1000 keeps every row of the tree. The tests check that damaged entries lose only the fields they
 * spoil, and that names, paths, parents and trust verdicts come through.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/pdh_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor_base.h"
#include "Core/platform/process/linux_process_source.h"
#include "Core/platform/service/systemd_service_lookup.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware {
namespace {

using testing::FixturePath;

// The monitor over the captured host tree, with its damaged entries: a
// truncated and a garbled stat, a missing and a garbled status, processes
// whose executable link cannot be read.
class ProcessMonitorFixtureTest : public ::testing::Test {
 protected:
  ProcessMonitorFixtureTest() {
    clock_.SetAutoAdvance(true);
    monitor_.emplace(ProcessMonitor::Dependencies{
        source_, services_, clock_, [this] {
          // The factory captures this, so the monitor builds its PDH monitor from the fixture's
          // own root, clock and source, which outlive the monitor.
          return std::make_unique<PDHMonitor>(root_, clock_, source_);
        }});
    EXPECT_TRUE(monitor_->Initialize());
  }

  std::optional<ProcessInfo> Row(std::uint32_t pid) const {
    for (const auto& row : monitor_->GetTopByCpu(1000)) {
      if (row.pid == pid) return row;
    }
    return std::nullopt;
  }

  // Declaration order matters: root_ is constructed first because source_ and services_ are built
  // from it, and monitor_ comes last so it can refer to all of them.
  platform::HostRoot root_{FixturePath("host/processes")};
  testing::FakeClock clock_;
  platform::LinuxProcessSource source_{root_};
  platform::SystemdServiceLookup services_{root_};
  // Held in an optional so it can be emplaced in the constructor body, after every member it
  // refers to exists.
  std::optional<ProcessMonitor> monitor_;
};

TEST_F(ProcessMonitorFixtureTest, DamagedEntriesSpoilOnlyThemselves) {
  std::vector<std::uint32_t> pids;
  for (const auto& row : monitor_->GetTopByCpu(1000)) pids.push_back(row.pid);
  std::sort(pids.begin(), pids.end());
  // Damaged pids 972 and 973 stay in the list next to the readable ones, so a bad stat or status
  // does not drop the whole process.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{0, 1, 2, 15, 612, 731, 802, 845, 901, 950, 960,
                                              972, 973, 4294967295u}));

  // Unreadable memory leaves 0; everything else about them is there.
  EXPECT_EQ(Row(972)->memory_mb, 0u);
  // Pid 972 has no status, yet its executable path is still read.
  EXPECT_EQ(Row(972)->executable_path, "/usr/bin/nostatus");
  EXPECT_EQ(Row(973)->memory_mb, 0u);
  EXPECT_EQ(Row(2)->memory_mb, 0u);

  // Only the top row is asked for; 612 ranks first with 100 MB in total, 60 of it private.
  const auto memory = monitor_->GetTopByMemory(1);
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].pid, 612u);
  EXPECT_EQ(memory[0].memory_mb, 100u);
  EXPECT_EQ(memory[0].private_memory_mb, 60u);
  EXPECT_EQ(memory[0].private_working_set_mb, 60u);
}

TEST_F(ProcessMonitorFixtureTest, RowsCarryNamesPathsAndParents) {
  EXPECT_EQ(Row(1)->name, "systemd");
  EXPECT_EQ(Row(1)->parent_name, "");
  EXPECT_EQ(Row(15)->parent_name, "kthreadd");
  EXPECT_EQ(Row(612)->parent_name, "systemd");
  // The name keeps its inner parentheses and spaces, so the stat parser must not stop at the first
  // closing parenthesis.
  EXPECT_EQ(Row(731)->name, "a) (b c");
  EXPECT_EQ(Row(802)->name, "updater");
  // A deleted executable keeps the " (deleted)" suffix of its link in the path.
  EXPECT_EQ(Row(802)->executable_path, "/opt/app/bin/updater (deleted)");
  EXPECT_EQ(Row(845)->name, "gnome-shell-calendar-server");
  EXPECT_EQ(Row(0)->name, "System Idle Process");

  const auto host = Row(901);
  EXPECT_EQ(host->name, "?????? SUSPICIOUS: svchost.exe (dnscache.service)");
  EXPECT_EQ(host->executable_path, "dnscache.service: /usr/sbin/dnscache --foreground");

  // Pid 960 runs from /tmp: flagged, and without a trust worker it stays
  // "CHECKING". The service host is judged on its command, in /usr/sbin.
  EXPECT_EQ(Row(960)->trust_reason, "Running from temporary folder - commonly used by malware");
  for (const auto& row : monitor_->GetTopByCpu(1000)) {
    EXPECT_EQ(row.gpu_data_source, "PDH");
    // Only pid 960 stays CHECKING because no trust worker is supplied to settle it; every other
    // row must already be SAFE.
    const std::string verdict = row.pid == 960 ? "CHECKING" : "SAFE";
    EXPECT_EQ(row.state, verdict) << row.pid << " " << row.trust_reason;
    EXPECT_EQ(row.trust_verdict, verdict);
    EXPECT_EQ(row.uptime_seconds, 0u);
    EXPECT_EQ(row.disk_bytes_per_sec, 0.0);
  }
}

}  // namespace
}  // namespace kestrune::hardware
