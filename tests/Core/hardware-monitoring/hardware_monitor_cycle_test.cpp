// Many threads drive sensor cycles and copy the snapshot at once: every
// cycle makes exactly one exchange, and no two exchanges overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "LHMService/integration/lhm_service_loader.h"
#include "tests/Core/hardware-monitoring/companion_monitor.h"
#include "tests/fakes/companion_test_fixture.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace kestrune::hardware::testing {
namespace {

using std::chrono::milliseconds;

// Three cyclers of twenty cycles make 60 cycles. The end checks match that number against
// exchanges, call numbers and fetch lines.
constexpr int kCycleThreads = 3;
constexpr int kCyclesPerThread = 20;
// Also the reader count in the inventory test below.
constexpr int kCopyThreads = 4;

using SensorCycleTest = CompanionTest;

TEST_F(SensorCycleTest, OneExchangePerCycleUnderConcurrentCallers) {
  // A small delay on every reply leaves room for a second request to arrive
  // while one is outstanding; the fake notes any such overlap.
  Install(Candidate1(), {{"reply_after_ms", "2"}, {"record", Temp("records").string()}});
  // DEBUG on the sensors category makes the "LHM CALL #" and "SENSOR CYCLE" lines that are counted
  // at the end. The level is reset once the monitor is gone.
  Logger::Instance().SetComponentLevel(LogCategory::sensors, LogLevel::DEBUG);

  HardwareMonitorOptions options;
  options.create_samplers = false;
  // The factory receives the monitor's stop token, so destroying the monitor can cancel the
  // client.
  options.create_lhm_wrapper = [this](std::stop_token token) {
    LHMServiceWrapperOptions client = Options();
    client.stop_token = std::move(token);
    return std::make_unique<LHMServiceWrapper>(std::move(client));
  };
  {
    HardwareMonitor monitor(std::move(options));
    ASSERT_TRUE(kestrune::testing::Eventually([&] { return monitor.GetLHMStatus().ready; }, milliseconds(10000)));

    std::atomic<bool> cycling{true};
    std::atomic<int> copies{0};
    std::vector<std::thread> copiers;
    for (int i = 0; i < kCopyThreads; ++i) {
      // Copiers run for the whole cycling period. A snapshot with more than one CPU reading would
      // show two replies merged.
      copiers.emplace_back([&] {
        while (cycling.load()) {
          const AllSensorData copy = monitor.ImplForTest()->GetCachedSensorData();
          EXPECT_LE(copy.cpu.size(), 1u);
          monitor.GetLHMStatus();
          ++copies;
        }
      });
    }
    std::vector<std::thread> cyclers;
    for (int i = 0; i < kCycleThreads; ++i) {
      cyclers.emplace_back([&] {
        for (int cycle = 0; cycle < kCyclesPerThread; ++cycle) monitor.StartSensorCycle();
      });
    }
    for (auto& t : cyclers) t.join();
    // Copiers are stopped only after every cycler has joined, so copying overlaps all of the
    // cycling.
    cycling.store(false);
    for (auto& t : copiers) t.join();
    EXPECT_GT(copies.load(), 0);
    EXPECT_TRUE(monitor.GetLHMStatus().ready);
    // After 60 cycles of the same reply, the snapshot holds exactly that reply's single CPU
    // reading.
    EXPECT_EQ(monitor.ImplForTest()->GetCachedSensorData().cpu.size(), 1u);
  }
  Logger::Instance().SetComponentLevel(LogCategory::sensors, std::nullopt);

  const auto records = kestrune::testing::ReadFakeRecords(Temp("records"));
  // Only non-overlapping "BATCH:ALL" requests are counted, and there must be exactly one per
  // cycle.
  const int batches = static_cast<int>(std::count_if(records.begin(), records.end(), [](const auto& r) {
    return !r.overlap && r.bytes == "BATCH:ALL\n";
  }));
  EXPECT_EQ(batches, kCycleThreads * kCyclesPerThread);
  EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const auto& r) { return r.overlap; }))
      << "two requests were outstanding at once";

  std::set<int> calls;
  int fetched = 0;
  for (const auto& line : Lines()) {
    // "DEBUG [LHM CALL #" has 17 characters, so substr(17) starts at the call number, which stoi
    // reads up to the first non-digit.
    if (line.rfind("DEBUG [LHM CALL #", 0) == 0) calls.insert(std::stoi(line.substr(17)));
    if (line == "DEBUG [SENSOR CYCLE] Fetched fresh data ONCE for distribution") ++fetched;
  }
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCycleThreads * kCyclesPerThread));
  // With 60 distinct numbers, a spread of exactly 60 means no number was skipped.
  EXPECT_EQ(*calls.rbegin() - *calls.begin() + 1, kCycleThreads * kCyclesPerThread) << "consecutive numbers";
  EXPECT_EQ(fetched, kCycleThreads * kCyclesPerThread);
}

// The three inventory getters under concurrent callers while sensor cycles
// replace the snapshot: every record comes from one snapshot and the GPU
// maxima never fall.
TEST(InventoryConsistencyTest, GettersReadOneSnapshotEach) {
  kestrune::testing::HostTreeCopy tree("intel-smt");
  FakeLHMState state;
  // Builds one reply in which every value depends on the card, so a reader can tell which snapshot
  // a record came from.
  auto reply = [](const char* gpu, double gpu_temp, double bus_load, double package, double memory) {
    AllSensorData data;
    data.gpu = {{"GPU Core", "/gpu/0", gpu, "Temperature", gpu_temp, 0, 0},
                {"GPU Bus Interface", "/gpu/1", gpu, "Load", bus_load, 0, 0}};
    data.cpu = {{"CPU Package", "/cpu/0", "CPU", "Temperature", package, 0, 0}};
    data.memory = {{"Memory", "/ram/0", "Memory", "Load", memory, 0, 0}};
    return data;
  };
  state.reply = reply("NVIDIA GeForce RTX 4070", 50.0, 20.0, 60.0, 30.0);
  state.second_reply = reply("AMD Radeon RX 7600", 70.0, 40.0, 80.0, 60.0);
  // With alternate set, the fake switches between the two replies from one exchange to the next,
  // so each cycle replaces the snapshot with the other card's values.
  state.alternate = true;
  kestrune::testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  HardwareMonitorOptions options;
  options.host_root = tree.Root();
  options.clock = &clock;
  options.create_samplers = false;
  auto monitor = StartMonitorWithCompanion(std::move(options), state);

  std::atomic<bool> running{true};
  std::atomic<int> builds{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kCopyThreads; ++i) {
    readers.emplace_back([&] {
      // Each reader keeps its own last maximum, since a maximum must never fall as seen from one
      // thread.
      double last_max = 0.0;
      while (running.load()) {
        const GpuInfo gpu = monitor->GetGpuInfo();
        const bool first = gpu.name == "NVIDIA GeForce RTX 4070";
        EXPECT_TRUE(first || gpu.name == "AMD Radeon RX 7600") << gpu.name;
        // The temperature must belong to the same card as the name. A mixed pair would mean the
        // record was built from two snapshots.
        EXPECT_EQ(gpu.temperature_celsius, first ? 50.0 : 70.0) << gpu.name;
        // The bus maximum goes from 20 to 40 once the second reply is seen and must never go back.
        EXPECT_GE(gpu.bus_interface_load_max_percent, last_max);
        last_max = gpu.bus_interface_load_max_percent;
        const CpuInfo cpu = monitor->GetCpuInfo();
        EXPECT_TRUE(cpu.temperature_celsius == 60.0 || cpu.temperature_celsius == 80.0);
        const MemoryInfo memory = monitor->GetMemoryInfo();
        EXPECT_TRUE(memory.utilization_percent == 30.0 || memory.utilization_percent == 60.0);
        ++builds;
      }
    });
  }
  std::thread cycler([&] {
    while (running.load()) monitor->StartSensorCycle();
  });
  // Two seconds of real time let many cycles and reads interleave.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  running = false;
  cycler.join();
  for (auto& reader : readers) reader.join();
  EXPECT_GT(builds.load(), 0);
  EXPECT_GT(state.exchanges.load(), 2);
  // Both replies have been seen by now, so the maximum has settled at the higher bus load, 40.
  EXPECT_EQ(monitor->GetGpuInfo().bus_interface_load_max_percent, 40.0);
}

}  // namespace
}  // namespace kestrune::hardware::testing
