#include "Core/hardware-monitoring/process-monitoring/process_view_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace kestrune::hardware {
namespace {

constexpr std::uint32_t kInterruptsPid = 4294967295u;

std::vector<std::uint32_t> Pids(const std::vector<ProcessInfo>& rows) {
  std::vector<std::uint32_t> pids;
  for (const auto& row : rows) pids.push_back(row.pid);
  return pids;
}

// The name and executable path a row of `pid` is made with. Appended, not
// written "p" + std::to_string(pid): GCC 12 at -O3 takes the insert behind
// that form for an overlapping copy (-Wrestrict).
std::string RowName(std::uint32_t pid) {
  std::string name = "p";
  name += std::to_string(pid);
  return name;
}

std::string RowPath(std::uint32_t pid) {
  std::string path = "/bin/";
  path += RowName(pid);
  return path;
}

ProcessInfo Row(std::uint32_t pid) {
  ProcessInfo row;
  row.pid = pid;
  row.name = RowName(pid);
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

// A host-sized table (past the size at which the sort stops using
// insertion sort), with many equal keys: every view holds whole rows, each
// exactly once, in descending key order.
TEST(ProcessViewRulesTest, LargeTablesKeepWholeRowsInKeyOrder) {
  std::vector<ProcessInfo> rows;
  for (std::uint32_t pid = 0; pid < 1000; ++pid) {
    ProcessInfo row = Row(pid);
    row.executable_path = RowPath(pid);
    row.cpu_percent = static_cast<double>((pid * 37) % 11);
    row.memory_mb = (pid * 53) % 17;
    row.gpu_memory_mb = pid % 50 == 0 ? static_cast<double>(pid % 3) : 0.0;
    row.gpu_percent = pid % 70 == 0 ? 1.0 : 0.0;
    row.disk_bytes_per_sec = pid % 9 == 0 ? static_cast<double>(pid % 4) : 0.0;
    row.connections_count = pid % 13 == 0 ? pid % 5 : 0;
    rows.push_back(row);
  }
  const ProcessViews views = BuildProcessViews(rows);

  const auto check = [&](const std::vector<ProcessInfo>& view, auto kept, auto key,
                         const char* name) {
    std::vector<std::uint32_t> expected;
    for (const auto& row : rows) {
      if (kept(row)) expected.push_back(row.pid);
    }
    std::vector<std::uint32_t> pids = Pids(view);
    for (std::size_t i = 0; i < view.size(); ++i) {
      const ProcessInfo& row = view[i];
      EXPECT_EQ(row.name, RowName(row.pid)) << name;
      EXPECT_EQ(row.executable_path, RowPath(row.pid)) << name;
      if (i > 0) {
        EXPECT_FALSE(key(view[i - 1]) < key(row)) << name << " at " << i;
      }
    }
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, expected) << name;
  };
  const auto all = [](const ProcessInfo&) { return true; };
  check(views.cpu, all, [](const ProcessInfo& r) { return r.cpu_percent; }, "cpu");
  check(views.memory, [](const ProcessInfo& r) { return r.pid != 0; },
        [](const ProcessInfo& r) { return r.memory_mb; }, "memory");
  check(views.disk, [](const ProcessInfo& r) { return r.disk_bytes_per_sec > 0.0; },
        [](const ProcessInfo& r) { return r.disk_bytes_per_sec; }, "disk");
  check(views.network, [](const ProcessInfo& r) { return r.connections_count > 0; },
        [](const ProcessInfo& r) { return r.connections_count; }, "network");

  // GPU: the ten highest of the rows using it, by memory then use.
  ASSERT_EQ(views.gpu.size(), kGpuViewLimit);
  for (std::size_t i = 0; i < views.gpu.size(); ++i) {
    const ProcessInfo& row = views.gpu[i];
    EXPECT_TRUE(row.gpu_memory_mb > 0.0 || row.gpu_percent > 0.0);
    EXPECT_EQ(row.name, RowName(row.pid));
    if (i > 0) {
      const ProcessInfo& before = views.gpu[i - 1];
      EXPECT_FALSE(std::tuple(before.gpu_memory_mb, before.gpu_percent) <
                   std::tuple(row.gpu_memory_mb, row.gpu_percent));
    }
  }
  // Memory 2 MiB: pids 50, 200, 350, ... 950 (seven rows); then 1 MiB.
  EXPECT_EQ(views.gpu.front().gpu_memory_mb, 2.0);
  EXPECT_EQ(views.gpu.back().gpu_memory_mb, 1.0);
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
