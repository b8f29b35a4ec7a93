#include "Core/hardware-monitoring/process-monitoring/process_view_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::hardware {
namespace {

constexpr std::uint32_t kInterruptsPid = 4294967295u;

std::vector<std::uint32_t> Pids(const std::vector<ProcessInfo>& rows) {
  std::vector<std::uint32_t> pids;
  for (const auto& row : rows) pids.push_back(row.pid);
  return pids;
}

ProcessInfo Row(std::uint32_t pid) {
  ProcessInfo row;
  row.pid = pid;
  row.name = "p" + std::to_string(pid);
  return row;
}

// One table of rows for every view rule.
std::vector<ProcessInfo> Table() {
  std::vector<ProcessInfo> rows;
  auto add = [&](std::uint32_t pid, auto fill) {
    ProcessInfo row = Row(pid);
    fill(row);
    rows.push_back(row);
  };
  add(0, [](ProcessInfo& r) { r.cpu_percent = 55.0; });  // idle
  add(kInterruptsPid, [](ProcessInfo& r) { r.cpu_percent = 1.5; });
  add(10, [](ProcessInfo& r) {
    r.cpu_percent = 30.0;
    r.memory_mb = 900;
    r.network_bytes_per_sec = 500.0;
    r.network_total_recv_bytes = 10;
  });
  add(11, [](ProcessInfo& r) {
    r.cpu_percent = 10.0;
    r.memory_mb = 1200;
    r.gpu_memory_mb = 0.5;  // no GPU time, but memory: kept
    r.network_bytes_per_sec = 500.0;
    r.network_total_recv_bytes = 100;
    r.network_total_send_bytes = 50;
  });
  add(12, [](ProcessInfo& r) {
    r.cpu_percent = 3.5;
    r.memory_mb = 40;
    r.gpu_percent = 80.0;  // busy but small
    r.gpu_memory_mb = 0.25;
    r.network_bytes_per_sec = 500.0;
    r.network_total_recv_bytes = 100;
    r.network_total_send_bytes = 50;
    r.connections_count = 3;
  });
  add(13, [](ProcessInfo& r) {
    r.memory_mb = 5;
    r.connections_count = 1;  // listening only
  });
  add(14, [](ProcessInfo& r) { r.memory_mb = 7; });  // no GPU, no network
  return rows;
}

TEST(ProcessViewRulesTest, EachViewFiltersAndSortsItsOwnCopy) {
  const ProcessViews views = BuildProcessViews(Table());

  // Everything, idle and interrupts included; 13 and 14 tie at 0.
  const auto cpu = Pids(views.cpu);
  ASSERT_EQ(cpu.size(), 7u);
  EXPECT_EQ(std::vector<std::uint32_t>(cpu.begin(), cpu.begin() + 5),
            (std::vector<std::uint32_t>{0, 10, 11, 12, kInterruptsPid}));

  // No idle process; the interrupts row with 0 MiB last.
  EXPECT_EQ(Pids(views.memory),
            (std::vector<std::uint32_t>{11, 10, 12, 14, 13, kInterruptsPid}));

  // Memory first: the idle holder of 0.5 MiB ranks above the busy one.
  EXPECT_EQ(Pids(views.gpu), (std::vector<std::uint32_t>{11, 12}));

  EXPECT_TRUE(views.disk.empty());

  // Equal rates: more bytes in total first, then more connections; a
  // listening-only process is kept with zero rates.
  EXPECT_EQ(Pids(views.network), (std::vector<std::uint32_t>{12, 11, 10, 13}));
}

TEST(ProcessViewRulesTest, GpuViewKeepsTheTopTen) {
  std::vector<ProcessInfo> rows;
  for (std::uint32_t pid = 1; pid <= 15; ++pid) {
    ProcessInfo row = Row(pid);
    row.gpu_memory_mb = static_cast<double>(pid % 8);  // pairs share a memory figure
    row.gpu_percent = static_cast<double>(pid);
    rows.push_back(row);
  }
  const ProcessViews views = BuildProcessViews(rows);
  // Memory 7, 6, 5, 4, 3 each held by two pids (p and p + 8); the higher
  // GPU use wins the tie.
  EXPECT_EQ(Pids(views.gpu),
            (std::vector<std::uint32_t>{15, 7, 14, 6, 13, 5, 12, 4, 11, 3}));
}

TEST(ProcessViewRulesTest, DiskViewListsOnlyRowsWithARate) {
  std::vector<ProcessInfo> rows = {Row(1), Row(2), Row(3)};
  rows[1].disk_bytes_per_sec = 10.0;
  rows[2].disk_bytes_per_sec = 20.0;
  EXPECT_EQ(Pids(BuildProcessViews(rows).disk), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_TRUE(BuildProcessViews({Row(1)}).disk.empty());
}

TEST(ProcessViewRulesTest, EmptyInputGivesEmptyViews) {
  const ProcessViews views = BuildProcessViews({});
  EXPECT_TRUE(views.cpu.empty());
  EXPECT_TRUE(views.memory.empty());
  EXPECT_TRUE(views.gpu.empty());
  EXPECT_TRUE(views.disk.empty());
  EXPECT_TRUE(views.network.empty());
}

}  // namespace
}  // namespace kestrune::hardware
