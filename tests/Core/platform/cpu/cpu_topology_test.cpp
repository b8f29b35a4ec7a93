/*
 * Checks how the topology is built. Online CPUs come from the sys online list, or from /proc/stat
 * when sys is missing. Package and core ids come from each CPU's topology folder. Logical CPUs are
 * ordered by package, then core id, then kernel number, so SMT siblings become neighbours. CPUs
 * sharing a package and core id form one core, and KernelCpuAt maps a position back to a kernel
 * CPU number. If any online CPU lacks ids, cores are estimated as consecutive pairs and
 * physical_core_count stays 0.
 */
#include "Core/platform/cpu/cpu_topology.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using Cores = std::vector<std::vector<int>>;

// Lists the kernel CPU number at each position.
std::vector<int> Order(const CpuTopology& topology) {
  std::vector<int> order;
  for (const auto& cpu : topology.logical) order.push_back(cpu.cpu);
  return order;
}

TEST(CpuTopologyTest, SmtSiblingsNumberedApartBecomeAdjacent) {
  // cpu0-3 are the first threads of cores 0,2,4,6 and cpu4-7 their siblings.
  const CpuTopology topology = CpuTopologyReader(HostRoot(FixturePath("host/intel-smt"))).Read();
  EXPECT_EQ(topology.online_count, 8);
  EXPECT_TRUE(topology.has_topology);
  EXPECT_EQ(topology.physical_core_count, 4);
  EXPECT_EQ(Order(topology), (std::vector<int>{0, 4, 1, 5, 2, 6, 3, 7}));
  EXPECT_EQ(topology.cores, (Cores{{0, 4}, {1, 5}, {2, 6}, {3, 7}}));
  // The service's counter for core i watches position i * 2: the core's first thread.
  for (int core = 0; core < 4; ++core) EXPECT_EQ(topology.KernelCpuAt(core * 2), core);
  EXPECT_FALSE(topology.KernelCpuAt(8).has_value());
  EXPECT_FALSE(topology.KernelCpuAt(-1).has_value());
}

// The map gives each CPU as {package, core}. Package 0 holds core 0 (cpu2, cpu5) and core 8
// (cpu1). Package 1 holds core 8 (cpu0, cpu4). This gives the order 2,5,1,0,4 and three cores.
// Core 8 counts once per package, so the same core id in two packages makes two cores.
TEST(CpuTopologyTest, OrdersByPackageThenCoreThenNumberAndSkipsOfflineCpus) {
  TempDir root("topo");
  WriteFile(root / "sys/devices/system/cpu/online", "0-2,4-5\n");
  // cpu3 is offline; package 1 holds cpu0 and cpu4; core ids are not dense.
  const std::map<int, std::pair<int, int>> ids{{0, {1, 8}}, {1, {0, 8}}, {2, {0, 0}}, {3, {0, 0}},
                                               {4, {1, 8}}, {5, {0, 0}}};
  for (const auto& [cpu, id] : ids) {
    const auto base = root / ("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology");
    WriteFile(base / "physical_package_id", std::to_string(id.first) + "\n");
    WriteFile(base / "core_id", std::to_string(id.second) + "\n");
  }
  const CpuTopology topology = CpuTopologyReader(HostRoot(root.path())).Read();
  EXPECT_EQ(topology.online_count, 5);
  EXPECT_EQ(Order(topology), (std::vector<int>{2, 5, 1, 0, 4}));
  EXPECT_EQ(topology.cores, (Cores{{2, 5}, {1}, {0, 4}}));
  EXPECT_EQ(topology.physical_core_count, 3);
}

TEST(CpuTopologyTest, WithoutTopologyFoldersCoresAreEstimatedLikeTheService) {
  struct Case {
    int logical;
    Cores cores;
  };
  // Consecutive CPUs are paired into cores. With 5 CPUs, cpu4 is left out of every core, and a
  // single CPU forms a core on its own.
  const Case cases[] = {
      {1, {{0}}},
      {2, {{0, 1}}},
      {6, {{0, 1}, {2, 3}, {4, 5}}},
      {5, {{0, 1}, {2, 3}}},  // the odd processor belongs to no estimated core
  };
  for (const auto& c : cases) {
    std::vector<int> online;
    for (int i = 0; i < c.logical; ++i) online.push_back(i);
    const CpuTopology topology = BuildCpuTopology(online, {});
    EXPECT_FALSE(topology.has_topology) << c.logical;
    EXPECT_EQ(topology.physical_core_count, 0) << c.logical;
    EXPECT_EQ(topology.online_count, c.logical);
    EXPECT_EQ(topology.cores, c.cores) << c.logical;
  }
  // One CPU without ids makes the whole topology unknown.
  EXPECT_FALSE(BuildCpuTopology({0, 1}, {{0, {0, 0}}}).has_topology);
}

TEST(CpuTopologyTest, OnlineCountFallsBackToProcStatWhenSysIsMissing) {
  const CpuTopology topology = CpuTopologyReader(HostRoot(FixturePath("host/proc-only"))).Read();
  EXPECT_EQ(topology.online_count, 2);
  EXPECT_EQ(topology.cores, (Cores{{0, 1}}));

  TempDir empty("topo");
  const CpuTopology nothing = CpuTopologyReader(HostRoot(empty.path())).Read();
  // With neither sys nor /proc/stat, one CPU is assumed.
  EXPECT_EQ(nothing.online_count, 1);
  EXPECT_EQ(nothing.cores, (Cores{{0}}));
}

TEST(CpuTopologyTest, ParsesKernelCpuLists) {
  using List = std::optional<std::vector<int>>;
  // The list format is comma-separated numbers or low-high ranges, and a trailing newline is
  // allowed. A blank list is a valid empty list. Reversed ranges, non-numbers, open ranges, empty
  // items, negatives and numbers beyond int all fail.
  EXPECT_EQ(CpuTopologyReader::ParseCpuList("0-3\n"), (List{{0, 1, 2, 3}}));
  EXPECT_EQ(CpuTopologyReader::ParseCpuList("0,2-3,7"), (List{{0, 2, 3, 7}}));
  EXPECT_EQ(CpuTopologyReader::ParseCpuList("5"), (List{{5}}));
  EXPECT_EQ(CpuTopologyReader::ParseCpuList("\n"), (List{std::vector<int>{}}));
  for (const char* bad : {"3-1", "a", "0-", "1,,2", "-1", "0-4000000000"}) {
    EXPECT_FALSE(CpuTopologyReader::ParseCpuList(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kestrune::platform
