#include "tools/KestruneLHMService/section_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "Core/platform/storage/block_device.h"
#include "Core/platform/cpu/cpu_topology.h"
#include "tests/Core/hardware-monitoring/companion_monitor.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/KestruneLHMService/standin_test_support.h"
#include "tools/KestruneLHMService/reply_format.h"

namespace kestrune::lhm_standin {
namespace {

namespace fs = std::filesystem;
using hardware::AllSensorData;
using hardware::LHMSensorData;
using kestrune::testing::FixturePath;
using kestrune::testing::ReadFile;
using kestrune::testing::WriteFile;
using testing::HostFixture;
using testing::ParseWithClient;

// The structured binding keeps both samples alive while BuildReply reads them through pointers.
std::string ReplyOf(HostFixture& fixture) {
  const auto [first, second] = fixture.TwoSamples();
  return BuildReply(&first, &second);
}

// First reading with that type and name, or nullptr; tests that use the result directly rely on
// the reading being present.
const LHMSensorData* Find(const std::vector<LHMSensorData>& list, std::string_view type, std::string_view name) {
  for (const auto& reading : list) {
    if (reading.type == type && reading.name == name) return &reading;
  }
  return nullptr;
}

// Names in reply order, which several tests compare as a list.
std::vector<std::string> Names(const std::vector<LHMSensorData>& list, std::string_view type) {
  std::vector<std::string> names;
  for (const auto& reading : list) {
    if (reading.type == type) names.push_back(reading.name);
  }
  return names;
}

// The text after the section's tag up to the next newline.
std::string Payload(const std::string& reply, SectionIndex index) {
  const auto start = reply.find(kSectionTags[index]) + kSectionTags[index].size();
  return reply.substr(start, reply.find('\n', start) - start);
}

// ---- golden replies ----

// Set KESTRUNE_UPDATE_GOLDEN=1 to rewrite the expected files after a
// deliberate change, then review the diff.
TEST(SectionBuildersTest, RepliesMatchGoldenFilesForEveryFixtureTree) {
  const char* trees[] = {"intel-smt",    "amd-k10temp",   "desktop-nct6775", "amdgpu",
                         "nvme-storage", "laptop-energy", "laptop-charge",   "proc-only"};
  // Only the variable's presence counts, so any value, "0" included, rewrites the files.
  const bool update = std::getenv("KESTRUNE_UPDATE_GOLDEN") != nullptr;
  for (const char* tree : trees) {
    SCOPED_TRACE(tree);
    HostFixture fixture(tree);
    const std::string reply = ReplyOf(fixture);
    const fs::path golden = FixturePath(fs::path("lhm-standin") / (std::string(tree) + ".reply"));
    // In update mode the file is written first, so the comparison that follows passes.
    if (update) WriteFile(golden, reply);
    EXPECT_EQ(reply, ReadFile(golden));

    // Every section of every tree survives the client's parser intact.
    const AllSensorData parsed = ParseWithClient(reply);
    const std::vector<LHMSensorData>* lists[] = {&parsed.cpu,     &parsed.gpu,         &parsed.memory,
                                                 &parsed.storage, &parsed.motherboard, &parsed.battery};
    for (std::size_t i = 0; i < kSectionCount; ++i) {
      const std::string payload = Payload(reply, static_cast<SectionIndex>(i));
      // One '{' opens the section object and each other '{' starts a reading:
      // {"Sensors":[{...},{...}]} counts 3, hence 2 readings.
      const auto elements = static_cast<std::size_t>(std::count(payload.begin(), payload.end(), '{')) - 1;
      EXPECT_EQ(lists[i]->size(), elements) << kSectionTags[i];
    }
    // Every tree yields exactly one memory reading.
    ASSERT_EQ(parsed.memory.size(), 1u);
    EXPECT_EQ(parsed.memory[0].name, "Memory");
    EXPECT_EQ(parsed.memory[0].hardware, "Generic Memory");
  }
}

// ---- what the service's builders rely on ----

TEST(SectionBuildersTest, CoreLoadsFollowTheSharedTopologyOrder) {
  HostFixture fixture("intel-smt");
  const AllSensorData parsed = ParseWithClient(ReplyOf(fixture));
  // Core i has threads cpu<i> and cpu<i+4>; the counters moved cpu<k> by
  // 10 + 10k busy ticks of 100, so "CPU Core #1" is the mean of cpu0 and cpu4.
  const double expected[] = {30.0, 40.0, 50.0, 60.0};
  // The topology reader on the same tree supplies the core count the loads are checked against.
  const auto topology = platform::CpuTopologyReader(platform::HostRoot(fixture.root())).Read();
  ASSERT_EQ(topology.cores.size(), 4u);
  for (int k = 1; k <= 4; ++k) {
    const auto* load = Find(parsed.cpu, "Load", "CPU Core #" + std::to_string(k));
    ASSERT_NE(load, nullptr) << k;
    EXPECT_DOUBLE_EQ(load->value, expected[k - 1]) << k;
    EXPECT_EQ(load->hardware, "12th Gen Intel(R) Core(TM) i3-12100");
  }
  EXPECT_EQ(Find(parsed.cpu, "Load", "CPU Core #5"), nullptr);
  // The mean of all eight threads' 10 to 80 busy ticks, 45.
  EXPECT_DOUBLE_EQ(Find(parsed.cpu, "Load", "CPU Total")->value, 45.0);
  // Clock of a core = its first thread (cpu<i>), temperatures by core_id 0,2,4,6.
  EXPECT_DOUBLE_EQ(Find(parsed.cpu, "Clock", "Core #2")->value, 3310.0);
  // The four cores' clocks average 3315 MHz.
  EXPECT_DOUBLE_EQ(Find(parsed.cpu, "Clock", "Cores (Average)")->value, 3315.0);
  // Per-core temperatures come from the last core down, with the package last.
  EXPECT_EQ(Names(parsed.cpu, "Temperature"),
            (std::vector<std::string>{"Core #3", "Core #2", "Core #1", "Core #0", "CPU Package"}));
  EXPECT_DOUBLE_EQ(Find(parsed.cpu, "Temperature", "Core #3")->value, 46.0);
  EXPECT_DOUBLE_EQ(Find(parsed.cpu, "Temperature", "CPU Package")->value, 47.0);
  // 15 J over one second, across the counter's wrap.
  EXPECT_NEAR(Find(parsed.cpu, "Power", "CPU Package")->value, 15.0, 1e-9);
  // The integrated GPU has no "UHD"/"Iris"/"HD Graphics" in its database name.
  ASSERT_FALSE(parsed.gpu.empty());
  EXPECT_EQ(parsed.gpu[0].hardware, "Intel UHD Graphics");
  EXPECT_DOUBLE_EQ(Find(parsed.gpu, "Clock", "GPU Core")->value, 1100.0);
}

TEST(SectionBuildersTest, PerCoreTemperaturesRunFromTheLastCoreDown) {
  // "Core #1" is a substring of "Core #10" and "Core #11": listed last, it
  // is the one that stays.
  HostFixture fixture;
  // The built tree has twelve cores, as the counts below show.
  testing::BuildSmtTree(fixture.root(), 1, 12, 2);
  const AllSensorData parsed = ParseWithClient(ReplyOf(fixture));
  const auto temperatures = Names(parsed.cpu, "Temperature");
  ASSERT_EQ(temperatures.size(), 13u);
  EXPECT_EQ(temperatures.front(), "Core #11");
  EXPECT_EQ(temperatures[1], "Core #10");
  EXPECT_EQ(temperatures[10], "Core #1");
  EXPECT_EQ(temperatures[11], "Core #0");
  EXPECT_EQ(temperatures.back(), "CPU Package");
  EXPECT_EQ(Names(parsed.cpu, "Load").size(), 13u);  // total + 12 cores
}

// The round trip through the CPU builder: its "Core #" + i substring test
// also matches "Core #10" and "Core #11" for core 1, and the stand-in's
// order makes "Core #1" the last write.
TEST(SectionBuildersTest, TwelveCoreTemperaturesRoundTripThroughTheCpuBuilder) {
  HostFixture fixture;
  testing::BuildSmtTree(fixture.root(), 1, 12, 2);
  hardware::testing::FakeLHMState state;
  state.reply = ParseWithClient(ReplyOf(fixture));
  kestrune::testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  hardware::HardwareMonitorOptions options;
  options.host_root = platform::HostRoot(fixture.root());
  options.clock = &clock;
  options.create_samplers = false;
  const auto monitor = hardware::testing::StartMonitorWithCompanion(std::move(options), state);
  const hardware::CpuInfo cpu = monitor->GetCpuInfo();
  ASSERT_EQ(cpu.cores, 12);
  ASSERT_EQ(cpu.core_temperatures.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const auto* reading = Find(state.reply.cpu, "Temperature", "Core #" + std::to_string(i));
    ASSERT_NE(reading, nullptr) << i;
    EXPECT_EQ(cpu.core_temperatures[static_cast<std::size_t>(i)], reading->value) << i;
  }
}

TEST(SectionBuildersTest, K10tempGivesOnePackageTemperatureAndNoCoreTemperatures) {
  HostFixture fixture("amd-k10temp");
  const AllSensorData parsed = ParseWithClient(ReplyOf(fixture));
  const auto temperatures = Names(parsed.cpu, "Temperature");
  ASSERT_EQ(temperatures, std::vector<std::string>{"CPU Package"});
  // The first Temperature reading is the package, being the only one.
  EXPECT_DOUBLE_EQ(parsed.cpu[std::distance(parsed.cpu.begin(),
                                            std::find_if(parsed.cpu.begin(), parsed.cpu.end(),
                                                         [](const auto& r) { return r.type == "Temperature"; }))]
                       .value,
                   51.25);  // Tdie, not Tctl
  // Total plus twelve cores.
  EXPECT_EQ(Names(parsed.cpu, "Load").size(), 13u);
  // Without cpufreq the clocks come from cpuinfo: core 2 is cpu1.
  EXPECT_DOUBLE_EQ(Find(parsed.cpu, "Clock", "Core #2")->value, 2275.037);
}

TEST(SectionBuildersTest, StorageHardwareIsTheSharedDriveModel) {
  HostFixture fixture("nvme-storage");
  const AllSensorData parsed = ParseWithClient(ReplyOf(fixture));
  const platform::HostRoot root(fixture.root());
  const std::string nvme = platform::LinuxDriveModel("nvme0n1", root);
  const std::string sata = platform::LinuxDriveModel("sda", root);
  EXPECT_EQ(nvme, "Samsung SSD 970 EVO Plus 1TB");
  EXPECT_EQ(sata, "WDC WD40EFRX-68N");

  std::vector<std::string> nvme_temperatures;
  std::set<std::string> hardware;
  for (const auto& reading : parsed.storage) {
    hardware.insert(reading.hardware);
    if (reading.hardware == nvme && reading.type == "Temperature") nvme_temperatures.push_back(reading.name);
  }
  // vda has no model text and is left out; loop, ram and zram disks too.
  EXPECT_EQ(hardware, (std::set<std::string>{nvme, sata, "SanDisk Ultra Fit"}));
  EXPECT_EQ(nvme_temperatures, (std::vector<std::string>{"Sensor 1", "Sensor 2", "Composite"}));
  const auto* activity = Find(parsed.storage, "Load", "Total Activity");
  ASSERT_NE(activity, nullptr);
  // 250 ms busy over 1000 ms gives 25 %.
  EXPECT_DOUBLE_EQ(activity->value, 25.0);  // 250 ms busy in one second
  // 9439232 sectors of 512 bytes is about 4.50098 GiB.
  EXPECT_NEAR(Find(parsed.storage, "Data", "Data Read")->value, 9439232.0 * 512 / (1 << 30), 1e-3);
  EXPECT_DOUBLE_EQ(Find(parsed.storage, "Temperature", "Temperature")->value, 33.0);
}

TEST(SectionBuildersTest, BatteryCapacitiesAreNotSwappedInEitherUnitFamily) {
  struct Case {
    const char* tree;
    const char* hardware;
    double full, design, rate, wear;
  };
  const Case cases[] = {
      {"laptop-energy", "DELL 5VKT485", 45.6, 57.0, -8.5, 20.0},
      {"laptop-charge", "BAT1", 4.2 * 7.6, 5.0 * 7.6, 8.1 * 1.2, 16.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    HostFixture fixture(c.tree);
    const AllSensorData parsed = ParseWithClient(ReplyOf(fixture));
    ASSERT_FALSE(parsed.battery.empty());
    for (const auto& reading : parsed.battery) EXPECT_EQ(reading.hardware, c.hardware);
    EXPECT_NEAR(Find(parsed.battery, "Energy", "Full Charged Capacity")->value, c.full, 1e-3);
    EXPECT_NEAR(Find(parsed.battery, "Energy", "Designed Energy")->value, c.design, 1e-3);
    EXPECT_NEAR(Find(parsed.battery, "Power", "Charge/Discharge Rate")->value, c.rate, 1e-3);
    EXPECT_NEAR(Find(parsed.battery, "Level", "Wear Level")->value, c.wear, 1e-3);
    // Neither tree reports a remaining capacity reading.
    EXPECT_EQ(Find(parsed.battery, "Energy", "Remaining Capacity"), nullptr);
  }
  // The mouse battery (scope Device) is not a system battery; a zero cycle
  // count is left out.
  HostFixture charge("laptop-charge");
  const AllSensorData parsed = ParseWithClient(ReplyOf(charge));
  EXPECT_EQ(Find(parsed.battery, "Data", "Cycle Count"), nullptr);
  EXPECT_DOUBLE_EQ(Find(parsed.battery, "Temperature", "Temperature")->value, 30.1);
}

TEST(SectionBuildersTest, MotherboardFansSitBesideTheirControlsUnderTheBoardName) {
  HostFixture fixture("desktop-nct6775");
  const AllSensorData parsed = ParseWithClient(ReplyOf(fixture));
  const auto& board = parsed.motherboard;
  ASSERT_FALSE(board.empty());
  // The board's hardware name is the vendor and product joined by one space.
  for (const auto& reading : board) EXPECT_EQ(reading.hardware, "Gigabyte Technology Co., Ltd. Z97X-Gaming 3");
  const auto at = [&](std::string_view type, std::string_view name) {
    return std::find_if(board.begin(), board.end(),
                        [&](const auto& r) { return r.type == type && r.name == name; }) - board.begin();
  };
  // Each fan's control directly follows it in the list.
  EXPECT_EQ(at("Control", "Fan Control #2"), at("Fan", "Fan #2") + 1);
  EXPECT_NEAR(Find(board, "Control", "Fan Control #2")->value, 60.0, 1e-9);
  EXPECT_DOUBLE_EQ(Find(board, "Voltage", "Vcore")->value, 1.032);
  // Unlabeled inputs are named by number plus one, so in1 gives "Voltage #2".
  EXPECT_DOUBLE_EQ(Find(board, "Voltage", "Voltage #2")->value, 1.016);  // in1 has no label
  for (const char* name : {"System", "CPU", "Auxiliary 0", "CPU PECI", "PCH", "PCH CPU", "ACPI Thermal Zone #1",
                           "ACPI Thermal Zone #2"}) {
    EXPECT_NE(Find(board, "Temperature", name), nullptr) << name;
  }
  // A temperature "USB_TEMP" would be read as the chipset's; the network
  // card's chip (52 °C) is not a board sensor.
  EXPECT_NE(Find(board, "Temperature", "Temperature #10"), nullptr);
  // Lowercased, no temperature name may contain "sb", and no reading may carry the network chip's
  // 52.
  for (const auto& reading : board) {
    std::string lower = reading.name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (reading.type == "Temperature") {
      EXPECT_EQ(lower.find("sb"), std::string::npos) << reading.name;
    }
    EXPECT_NE(reading.value, 52.0) << reading.name;
  }
  // The CPU section takes the Super-I/O's Vcore.
  EXPECT_DOUBLE_EQ(Find(parsed.cpu, "Voltage", "CPU Core")->value, 1.032);

  // A label naming the CPU fan, and only that one, says "CPU".
  HostFixture laptop("laptop-energy");
  const AllSensorData dell = ParseWithClient(ReplyOf(laptop));
  // Only the labeled CPU fan gets "CPU Fan"; the other is numbered.
  EXPECT_EQ(Names(dell.motherboard, "Fan"), (std::vector<std::string>{"CPU Fan", "Fan #2"}));
  EXPECT_EQ(dell.motherboard[0].hardware, "Dell Inc. 0X8DXD");
}

TEST(SectionBuildersTest, GpuSectionNamesThePrimaryAdapterOnly) {
  HostFixture fixture("amdgpu");
  const AllSensorData parsed = ParseWithClient(ReplyOf(fixture));
  ASSERT_FALSE(parsed.gpu.empty());
  for (const auto& reading : parsed.gpu) {
    EXPECT_EQ(reading.hardware, "AMD Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]");
  }
  // The hot spot keeps its value because no "Junction" reading follows to overwrite it.
  EXPECT_DOUBLE_EQ(Find(parsed.gpu, "Temperature", "GPU Hot Spot")->value, 52.0);
  EXPECT_DOUBLE_EQ(Find(parsed.gpu, "Power", "GPU Package")->value, 45.0);
  // Free memory is total minus used, 12272 − 1024 MB.
  EXPECT_DOUBLE_EQ(Find(parsed.gpu, "SmallData", "GPU Memory Free")->value, 12272.0 - 1024.0);
  EXPECT_DOUBLE_EQ(Find(parsed.gpu, "Data", "PCIe Link Generation")->value, 4.0);
  for (const auto& reading : parsed.gpu) {
    EXPECT_EQ(reading.name.find("Junction"), std::string::npos);  // would overwrite the hot spot
  }
}

// With a database name the vendor is prefixed to it; without one a vendor fallback is used. An
// Intel adapter at 0000:00:02.0 whose name lacks the known integrated marks, or has no name, is
// called "Intel UHD Graphics".
TEST(SectionBuildersTest, GpuNamesWithAndWithoutTheDatabase) {
  struct Case {
    std::uint32_t vendor;
    const char* address;
    std::optional<std::string> device;
    const char* expected;
  };
  const Case cases[] = {
      {0x10de, "0000:01:00.0", "GA104 [GeForce RTX 3070]", "NVIDIA GA104 [GeForce RTX 3070]"},
      {0x8086, "0000:00:02.0", "CometLake-S GT2 [UHD Graphics 630]", "Intel CometLake-S GT2 [UHD Graphics 630]"},
      {0x8086, "0000:00:02.0", "Alder Lake-P Integrated Graphics Controller", "Intel UHD Graphics"},
      {0x8086, "0000:03:00.0", "DG2 [Arc A770]", "Intel DG2 [Arc A770]"},
      {0x1002, "0000:03:00.0", std::nullopt, "AMD Radeon GPU"},
      {0x10de, "0000:01:00.0", std::nullopt, "NVIDIA GPU"},
      {0x8086, "0000:00:02.0", std::nullopt, "Intel UHD Graphics"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GpuDisplayName(c.vendor, c.address, std::nullopt, c.device), c.expected);
  }
}

// ---- hostile and edge input ----

TEST(SectionBuildersTest, ALabelHoldingATagNeverSplitsTheReply) {
  // The label mixes a tag-like colon, a control byte, an invalid byte, a quote, a backslash and a
  // newline.
  HostFixture fixture("desktop-nct6775");
  WriteFile(fixture.root() / "sys/devices/platform/nct6775.656/hwmon/hwmon1/temp11_label",
            "GPU: hot\x01\xff\"\\\n");
  const std::string reply = ReplyOf(fixture);
  for (const auto tag : kSectionTags) {
    std::size_t count = 0;
    for (auto at = reply.find(tag); at != std::string::npos; at = reply.find(tag, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << tag;
  }
  const AllSensorData parsed = ParseWithClient(reply);
  // After the round trip the trailing newline is gone, \x01 survives escaping and \xff comes back
  // as '?'.
  EXPECT_NE(Find(parsed.motherboard, "Temperature", "GPU: hot\x01?\"\\"), nullptr);
  EXPECT_FALSE(parsed.cpu.empty());
  // This tree has no GPU, so its section stays empty even with the hostile label.
  EXPECT_TRUE(parsed.gpu.empty());
}

TEST(SectionBuildersTest, ANonNumericPowerNowLeavesTheRateOut) {
  HostFixture fixture("laptop-energy");
  // An unreadable power_now drops only the rate; other battery readings stay.
  WriteFile(fixture.root() / "sys/class/power_supply/BAT0/power_now", "unknown\n");
  const AllSensorData parsed = ParseWithClient(ReplyOf(fixture));
  EXPECT_EQ(Find(parsed.battery, "Power", "Charge/Discharge Rate"), nullptr);
  EXPECT_NE(Find(parsed.battery, "Level", "Charge Level"), nullptr);
}

TEST(SectionBuildersTest, OnlyTheCpuSectionWaitsForTheSecondSample) {
  HostFixture fixture("nvme-storage");
  HostSampler sampler(platform::HostRoot(fixture.root()), platform::SystemClock());
  sampler.Rescan();
  const HostSample first = sampler.Sample();
  // With only one sample the CPU section, which needs two, stays INITIALIZING while every other
  // section is already built.
  const std::string reply = BuildReply(nullptr, &first);
  EXPECT_EQ(Payload(reply, kCpu), "INITIALIZING");
  for (std::size_t i = kGpu; i < kSectionCount; ++i) {
    EXPECT_EQ(Payload(reply, static_cast<SectionIndex>(i)).rfind("{\"Sensors\":[", 0), 0u) << kSectionTags[i];
  }
  const AllSensorData parsed = ParseWithClient(reply);
  EXPECT_TRUE(parsed.cpu.empty());
  EXPECT_EQ(parsed.memory.size(), 1u);
  EXPECT_NE(Find(parsed.storage, "Data", "Data Read"), nullptr);
  // Totals from one sample appear, but rates need two.
  EXPECT_EQ(Find(parsed.storage, "Load", "Total Activity"), nullptr);  // a rate: not yet

  // Without any sample every section is INITIALIZING, one line per tag.
  const std::string nothing = BuildReply(nullptr, nullptr);
  EXPECT_EQ(nothing,
            "CPU:INITIALIZING\nGPU:INITIALIZING\nMEMORY:INITIALIZING\nSTORAGE:INITIALIZING\n"
            "MOTHERBOARD:INITIALIZING\nBATTERY:INITIALIZING\n");
}

TEST(SectionBuildersTest, TwoHundredFiftySixCpusStayWithinTheCaps) {
  HostFixture fixture;
  // A tree with 256 logical CPUs, as the test name says; 128 cores, as the load count below shows.
  testing::BuildSmtTree(fixture.root(), 2, 64, 2);
  const std::string reply = ReplyOf(fixture);
  EXPECT_LE(reply.size(), kMaxReplyBytes);
  // No NUL byte may reach the reply.
  EXPECT_EQ(reply.find('\0'), std::string::npos);
  EXPECT_LE(Payload(reply, kCpu).size(), kCpuSectionCap);

  const AllSensorData parsed = ParseWithClient(reply);
  // Loads and the package temperature stay; per-core temperatures go first,
  // then clocks from the end.
  EXPECT_EQ(Names(parsed.cpu, "Load").size(), 129u);
  EXPECT_EQ(Names(parsed.cpu, "Temperature"), std::vector<std::string>{"CPU Package"});
  const auto clocks = Names(parsed.cpu, "Clock");
  EXPECT_GT(clocks.size(), 0u);
  EXPECT_LT(clocks.size(), 129u);
  // Clocks are dropped from the end, so the first core's clock stays.
  EXPECT_EQ(clocks.front(), "Core #1");
  EXPECT_NE(Find(parsed.cpu, "Load", "CPU Core #128"), nullptr);
}

}  // namespace
}  // namespace kestrune::lhm_standin
