// Many threads build the board record while sensor cycles replace the
// snapshot: the collector's caches are filled once and never raced.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/platform/firmware/management_data.h"
#include "tests/Core/hardware-monitoring/fake_lhm_wrapper.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_management_data.h"
#include "tests/fakes/fake_companion_setup.h"

namespace kestrune::hardware::testing {
namespace {

// Eight builder threads making twenty builds each give 160 calls to GetMotherboardInfo, and every
// one of them must see the Gigabyte Z97X identity.
constexpr int kBuilderThreads = 8;
constexpr int kBuildsPerThread = 20;
constexpr int kCycles = 100;

// Every reading carries the same hardware name; only type, name and value change from call to
// call.
LHMSensorData Reading(const std::string& type, const std::string& name, double value) {
  LHMSensorData reading;
  reading.type = type;
  reading.name = name;
  reading.value = value;
  reading.hardware = "Gigabyte Z97X-Gaming 3";
  return reading;
}

TEST(MotherboardConcurrencyTest, BuildsDuringSensorCycles) {
  kestrune::testing::HostTreeCopy tree("desktop-smbios");
  FakeLHMState state;
  // There is one reading each of voltage, fan, control and temperature, and the finished record is
  // expected to hold exactly one fan, in "PWM" control mode.
  state.reply.motherboard = {Reading("Voltage", "Vcore", 1.1), Reading("Fan", "Fan #1", 900),
                             Reading("Control", "Fan Control #1", 40),
                             Reading("Temperature", "System", 34)};
  state.reply.battery = {Reading("Level", "Charge Level", 80)};
  // The monitor shares this source, so its query log can be read after the threads finish.
  const auto management = std::make_shared<kestrune::testing::FakeManagementData>();
  management->AddRows({{{"Manufacturer", std::string("Gigabyte")}, {"Product", std::string("Z97X")}}});

  HardwareMonitorOptions options;
  options.host_root = tree.Root();
  options.create_samplers = false;
  options.management_data = management;
  // Every wrapper the monitor creates is built over the same state, and the monitor's stop token
  // is passed through to it.
  options.create_lhm_wrapper = [&state](std::stop_token token) {
    return std::make_unique<FakeLHMWrapper>(state, std::move(token));
  };
  HardwareMonitor monitor(std::move(options));
  // Builds start only once LHM reports ready, after a wait of at most ten seconds.
  ASSERT_TRUE(kestrune::testing::Eventually([&] { return monitor.GetLHMStatus().ready; },
                                           std::chrono::milliseconds(10000)));

  std::atomic<bool> cycling{true};
  // The cycler stops after kCycles cycles or as soon as the flag clears, whichever comes first.
  std::thread cycler([&] {
    for (int i = 0; i < kCycles && cycling.load(); ++i) monitor.StartSensorCycle();
  });
  std::atomic<int> complete{0};
  std::vector<std::thread> builders;
  for (int t = 0; t < kBuilderThreads; ++t) {
    builders.emplace_back([&] {
      for (int i = 0; i < kBuildsPerThread; ++i) {
        const MotherboardInfo info = monitor.GetMotherboardInfo();
        // The counter is atomic because all eight threads add to it; a build that lacks either
        // identity field is not counted.
        if (info.manufacturer == "Gigabyte" && info.product == "Z97X") ++complete;
      }
    });
  }
  // The builders are joined first, so the cycler can run alongside every build unless it uses up
  // its cycles.
  for (auto& t : builders) t.join();
  cycling.store(false);
  cycler.join();

  EXPECT_EQ(complete.load(), kBuilderThreads * kBuildsPerThread);
  // The Dell test and the eleven identity queries, on one build only. The
  // memory module detector shares the source and asks once for its own class.
  std::size_t board_queries = 0;
  // Twelve non-memory queries across all 160 builds mean the identity data was fetched once and
  // reused.
  for (const std::string& query : management->queries()) {
    if (query != "Win32_PhysicalMemory") ++board_queries;
  }
  EXPECT_EQ(board_queries, 12u);
  const MotherboardInfo last = monitor.GetMotherboardInfo();
  EXPECT_EQ(last.fans.size(), 1u);
  EXPECT_EQ(last.fans[0].control_mode, "PWM");
  EXPECT_EQ(last.batteries.size(), 1u);
  EXPECT_FALSE(monitor.IsDcmAvailable());
}

}  // namespace
}  // namespace kestrune::hardware::testing
