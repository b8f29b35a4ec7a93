// The background collector on a fake clock: cadences, publication, disk
// builds, the engine feed and the complete on-demand collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/che/che_engine.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"
#include "tests/Bridge/browser/grpc-server/service_test_peer.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/eventually.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::Eventually;
using kestrune::testing::FakeClock;
using kestrune::testing::Gate;
using testing::CycleDriver;
using testing::Op;
using testing::ServiceTest;

using CollectorTest = ServiceTest;

// Runs cycles (at most five more) until a disk build carried over from an
// earlier cycle has been merged; whether that happens in the cycle that
// follows the build or a later one depends on thread timing.
void CyclesUntilCarriedDiskMerged(CycleDriver& cycles, const testing::GrpcLogCapture& logs) {
  for (int i = 0; i < 5 && logs.Count("Disk data from previous collection added") == 0; ++i) {
    cycles.Wake();
    cycles.AwaitSleep();
  }
}

TEST_F(CollectorTest, CycleTargetAndSleep) {
  const struct {
    std::uint32_t poll_ms;
    const char* view;
    std::chrono::milliseconds elapsed;
    std::chrono::milliseconds sleep;
    const char* overrun;  // the line when the cycle took longer than its target
  } cases[] = {
      {1000, "cpu", 200ms, 750ms, nullptr},
      {1000, "cpu", 900ms, 100ms, nullptr},
      {1000, "cpu", 1200ms, 100ms, "[BACKGROUND] Collection took 1200ms (target: 950ms)"},
      {250, "memory", 0ms, 200ms, nullptr},
      {600000, "gpu", 0ms, 59950ms, nullptr},
      {250, "dashboard", 200ms, 2250ms, nullptr},
      {600000, "dashboard", 0ms, 2450ms, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.view) + " " + std::to_string(c.poll_ms) + " " +
                 std::to_string(c.elapsed.count()));
    logs_.Clear();
    testing::UsePollSettings(c.poll_ms, 600000);
    FakeClock clock;
    Fake().SetHook(Op::StartSensorCycle, [&] { clock.Advance(c.elapsed); });
    HardwareMonitorServiceImpl service(clock);
    service.SetActiveView(c.view);
    CycleDriver cycles(clock);
    ASSERT_TRUE(service.Initialize());
    EXPECT_EQ(cycles.AwaitSleep(), c.sleep);
    EXPECT_EQ(logs_.Count("[BACKGROUND] Collection took "), c.overrun ? 1 : 0);
    if (c.overrun) {
      EXPECT_TRUE(logs_.Contains(c.overrun));
    }
    EXPECT_TRUE(logs_.Contains("[BACKGROUND] Collection completed in " +
                               std::to_string(c.elapsed.count()) + "ms"));
    service.Shutdown();
    Fake().SetHook(Op::StartSensorCycle, nullptr);
  }
}

TEST_F(CollectorTest, ProcessRefreshEveryCycleWithAShortInterval) {
  testing::UsePollSettings(1000, 250);
  HardwareMonitorServiceImpl service(clock_);
  service.SetActiveView("cpu");
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  EXPECT_EQ(cycles.AwaitSleep(), 950ms);
  EXPECT_EQ(Fake().Calls(Op::UpdateProcesses), 0);  // 0 ms since the thread began
  for (int expected = 1; expected <= 3; ++expected) {
    cycles.Wake();
    cycles.AwaitSleep();
    EXPECT_TRUE(Eventually([&] { return Fake().Calls(Op::UpdateProcesses) == expected; }));
  }
}

TEST_F(CollectorTest, ProcessIntervalIsClampedToOneMinute) {
  testing::UsePollSettings(1000, 600000);
  Fake().SetHook(Op::StartSensorCycle, [&] { clock_.Advance(20s); });
  HardwareMonitorServiceImpl service(clock_);
  service.SetActiveView("cpu");
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  // Cycles end 20.0 s, 40.1 s and 60.2 s after the thread began.
  EXPECT_EQ(cycles.AwaitSleep(), 100ms);
  cycles.Wake();
  cycles.AwaitSleep();
  EXPECT_EQ(Fake().Calls(Op::UpdateProcesses), 0);
  cycles.Wake();
  cycles.AwaitSleep();
  EXPECT_TRUE(Eventually([&] { return Fake().Calls(Op::UpdateProcesses) == 1; }));
}

TEST_F(CollectorTest, FirstPublicationIsMinimal) {
  testing::UsePollSettings(1000, 600000);
  HardwareMonitorServiceImpl service(clock_);
  service.SetActiveView("cpu");
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  cycles.AwaitSleep();
  TelemetrySnapshot first = service.GetCurrentSensors();
  EXPECT_TRUE(logs_.Contains("[BACKGROUND] First collection - minimal data for instant display"));
  EXPECT_TRUE(first.has_timestamp());
  EXPECT_TRUE(first.has_cpu());
  EXPECT_TRUE(first.has_ram());
  EXPECT_EQ(first.gpus_size(), 1);
  EXPECT_FALSE(first.has_motherboard());
  EXPECT_EQ(first.network_adapters_size(), 0);
  EXPECT_EQ(first.top_processes_size(), 0);

  cycles.Wake();
  cycles.AwaitSleep();
  TelemetrySnapshot second = service.GetCurrentSensors();
  EXPECT_TRUE(second.has_motherboard());
  EXPECT_EQ(second.network_adapters_size(), 1);
  EXPECT_EQ(second.data_sources().at("Network"), "Windows Network APIs");
  EXPECT_GT(second.timestamp().seconds() * 1000 + second.timestamp().nanos() / 1000000,
            first.timestamp().seconds() * 1000 + first.timestamp().nanos() / 1000000);
}

TEST_F(CollectorTest, SlowDiskBuildIsCarriedToALaterCycleAndMergedOnce) {
  testing::UsePollSettings(1000, 600000);
  // Every build collects (an empty list is never cached), so each one is
  // seen by the double.
  Fake().Update([](auto& s) { s.disks.clear(); });
  HardwareMonitorServiceImpl service(clock_);
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  cycles.AwaitSleep();
  // Let the first cycle's build be merged before the latched one starts.
  CyclesUntilCarriedDiskMerged(cycles, logs_);
  ASSERT_EQ(logs_.Count("Disk data from previous collection added"), 1);
  ASSERT_EQ(logs_.Count("Disk collection still running"), 0);
  logs_.Clear();

  Gate gate;
  std::atomic<bool> armed{true};
  std::atomic<bool> released{false};
  Fake().SetHook(Op::GetDiskInfo, [&] {
    if (armed.exchange(false)) {
      gate.Wait();
      released = true;
    }
  });
  cycles.Wake();
  ASSERT_TRUE(gate.WaitForArrivals(1));
  ASSERT_TRUE(cycles.AwaitParked(500ms));
  clock_.Advance(500ms);  // the cycle gives up on its build
  EXPECT_EQ(cycles.AwaitSleep(), 1950ms);
  EXPECT_EQ(logs_.Count("[BACKGROUND] Disk collection still running, will check next cycle"), 1);

  clock_.Advance(1500ms);  // the build has taken 2 s
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return released.load(); }));
  CyclesUntilCarriedDiskMerged(cycles, logs_);
  EXPECT_EQ(logs_.Count("[BACKGROUND] Disk data from previous collection added"), 1);
  EXPECT_EQ(logs_.Count("[BACKGROUND] Fresh disk data ready but skipped to avoid duplicates this cycle"), 1);
  EXPECT_EQ(logs_.Count("Disk collection still running"), 1);
}

TEST_F(CollectorTest, DetailViewUsesTheDiskSlotUntilItIsAMinuteOld) {
  testing::UsePollSettings(1000, 600000);
  HardwareMonitorServiceImpl service(clock_);
  HardwareMonitorServiceTestPeer peer(service);
  service.SetActiveView("cpu");
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  ASSERT_TRUE(Eventually([&] { return peer.DiskSlot().has_timestamp(); }));
  cycles.AwaitSleep();
  CyclesUntilCarriedDiskMerged(cycles, logs_);
  ASSERT_EQ(logs_.Count("Disk data from previous collection added"), 1);
  ASSERT_EQ(peer.DiskSlot().storage_devices_size(), 1);
  logs_.Clear();

  cycles.Wake();
  cycles.AwaitSleep();
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() -
                                                                         peer.DiskSlotTime());
  EXPECT_EQ(logs_.Count("[BACKGROUND] Skipping disk collection (view: cpu"), 1);
  EXPECT_EQ(logs_.Count("[BACKGROUND] Using cached disk data (age: " + std::to_string(age.count()) +
                        "ms)"),
            1);
  const TelemetrySnapshot published = service.GetCurrentSensors();
  ASSERT_EQ(published.storage_devices_size(), 1);
  EXPECT_EQ(published.storage_devices(0).device_id(), "C:");
  EXPECT_EQ(published.data_sources().count("storage_disk_count"), 0u);  // the slot's entries stay out

  logs_.Clear();
  clock_.Advance(61s);  // ends the sleep too
  cycles.AwaitSleep();
  const auto stale_age = std::chrono::duration_cast<std::chrono::milliseconds>(
      clock_.SteadyNow() - peer.DiskSlotTime());
  EXPECT_EQ(logs_.Count("[BACKGROUND] Disk cache is stale (" + std::to_string(stale_age.count())), 1);
  EXPECT_EQ(logs_.Count("[BACKGROUND] Starting async disk collection (view: cpu)"), 1);
  EXPECT_EQ(logs_.Count("Skipping disk collection"), 0);
}

// The slot's start-up build and the first cycle's build run side by side;
// whichever finds the other's enumeration running waits for its list. No
// snapshot shows disk data without the drive, and one enumeration serves
// both.
TEST_F(CollectorTest, StartUpDiskBuildsWaitForTheFirstEnumeration) {
  testing::UsePollSettings(1000, 600000);
  Gate gate;
  Fake().SetHook(Op::GetDiskInfo, [&] { gate.Wait(); });
  HardwareMonitorServiceImpl service(clock_);
  HardwareMonitorServiceTestPeer peer(service);
  service.SetActiveView("cpu");  // cycles show the slot
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  // Nothing below returns before the gate opens, or the service's
  // destruction would wait for the held enumeration for ever.
  EXPECT_TRUE(gate.WaitForArrivals(1));
  const bool other_build_waits = logs_.WaitFor("[DISK] Waiting for the first disk enumeration");
  cycles.AwaitSleep();
  const bool slot_unfilled_while_held = !peer.DiskSlot().has_timestamp();
  const bool nothing_merged_while_held =
      logs_.Count("Disk data from previous collection added") == 0;
  gate.Open();
  EXPECT_TRUE(other_build_waits);
  EXPECT_TRUE(slot_unfilled_while_held);
  EXPECT_TRUE(nothing_merged_while_held);

  ASSERT_TRUE(Eventually([&] { return peer.DiskSlot().has_timestamp(); }));
  EXPECT_EQ(peer.DiskSlot().storage_devices_size(), 1);
  // Each cycle shows the slot, or the first cycle's build in the one cycle
  // that takes it (when it has finished by then, by thread timing).
  for (int cycle = 2; cycle <= 4; ++cycle) {
    cycles.Wake();
    cycles.AwaitSleep();
    const TelemetrySnapshot published = service.GetCurrentSensors();
    ASSERT_EQ(published.storage_devices_size(), 1) << "cycle " << cycle;
    EXPECT_EQ(published.storage_devices(0).device_id(), "C:");
  }
  EXPECT_EQ(logs_.Count("Disk data from previous collection added") +
                logs_.Count("[BACKGROUND] Using cached disk data"),
            3);
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 1);
}

TEST_F(CollectorTest, EngineFeedEveryFiveSecondsStaysOutOfThePublishedSnapshot) {
  testing::UsePollSettings(1000, 600000);
  Fake().Update([](auto& s) {
    s.cpu_view.resize(12);
    for (std::size_t i = 0; i < s.cpu_view.size(); ++i) s.cpu_view[i].pid = 100 + i;
  });
  HardwareMonitorServiceImpl service(clock_);
  service.SetActiveView("cpu");
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  cycles.AwaitSleep();
  // Cycles at 0.95 s steps: the sixth (4.75 s) has not fed, the seventh
  // (5.7 s) has.
  for (int i = 2; i <= 6; ++i) {
    cycles.Wake();
    cycles.AwaitSleep();
  }
  EXPECT_EQ(Fake().Calls(Op::GetTopProcesses), 0);
  cycles.Wake();
  cycles.AwaitSleep();
  EXPECT_EQ(Fake().Calls(Op::GetTopProcesses), 1);
  EXPECT_EQ(service.GetCurrentSensors().top_processes_size(), 0);
}

TEST_F(CollectorTest, TheRunningEngineReceivesEachFiveSecondBatch) {
  testing::UsePollSettings(1000, 600000);
  // The engine is the process's: earlier tests of this process may have fed
  // it. It counts one sample per batch and logs its first twenty batches.
  Kestrune::CHE::CHEEngine& engine = GetCheEngine();
  const std::int64_t fed_before = engine.GetStatistics().total_samples_processed;
  kestrune::testing::CaptureLogSink engine_log;
  Logger::Instance().SetComponentLevel(LogCategory::che_engine, LogLevel::TRACE);
  Logger::Instance().AttachSink(&engine_log);
  // Also when an assertion ends the test early.
  struct StopEngine {
    Kestrune::CHE::CHEEngine& engine;
    kestrune::testing::CaptureLogSink& log;
    ~StopEngine() {
      engine.Stop();
      Logger::Instance().DetachSink(&log);
    }
  } stop_engine{engine, engine_log};
  ASSERT_TRUE(engine.Start());
  testing::GrpcLogCapture grpc_log;
  HardwareMonitorServiceImpl service(clock_);
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  cycles.AwaitSleep();
  // The seventh cycle (5.7 s) is the first to feed the engine.
  for (int i = 2; i <= 7; ++i) {
    cycles.Wake();
    cycles.AwaitSleep();
  }
  EXPECT_TRUE(grpc_log.Contains(
      "[CHE FEED] Telemetry batch #1 sent to CHE (components: CPU/GPU/Memory/Disk/Network/Processes)"));
  ASSERT_TRUE(Eventually(
      [&] { return engine.GetStatistics().total_samples_processed > fed_before; }));
  if (fed_before < 20) {
    std::vector<std::string> engine_lines;
    for (const auto& entry : engine_log.Entries()) engine_lines.push_back(entry.text);
    const std::string header = "\n[CHE BATCH] ============ Batch #" +
                               std::to_string(fed_before + 1) + " ============";
    EXPECT_NE(std::find(engine_lines.begin(), engine_lines.end(), header), engine_lines.end());
    // The metric count is the converted snapshot's.
    bool counted = false;
    for (const auto& line : engine_lines) {
      counted = counted || line.rfind("[CHE BATCH] Metrics count: ", 0) == 0;
    }
    EXPECT_TRUE(counted);
  }
  engine.Stop();
  // Every hand-over while it ran is one sample (the first ten are logged).
  const int handed_over = grpc_log.Count("[CHE FEED] Telemetry batch #");
  EXPECT_GE(handed_over, 1);
  EXPECT_DOUBLE_EQ(engine.GetSystemStatus().learning_progress,
                   static_cast<double>(fed_before + handed_over) / 500.0);
}

TEST_F(CollectorTest, FailedCycleIsLoggedAndRetriedAfterAShortSleep) {
  testing::UsePollSettings(1000, 600000);
  Fake().SetHook(Op::GetCpuInfo, [] { throw std::runtime_error("cpu gone"); });
  HardwareMonitorServiceImpl service(clock_);
  service.SetActiveView("cpu");
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  EXPECT_EQ(cycles.AwaitSleep(), 100ms);
  EXPECT_EQ(logs_.Count("[BACKGROUND] Collection error: cpu gone"), 1);
  Fake().SetHook(Op::GetCpuInfo, nullptr);
  cycles.Wake();
  EXPECT_EQ(cycles.AwaitSleep(), 950ms);
  // The failed cycle published nothing; the retry is again the first one.
  EXPECT_EQ(logs_.Count("First collection - minimal data"), 2);
  EXPECT_TRUE(service.GetCurrentSensors().has_cpu());
}

TEST_F(CollectorTest, CurrentTelemetrySurvivesAFailingSection) {
  Fake().Update([](auto& s) {
    s.cpu_view.resize(2);
    s.cpu_view[0].pid = 1;
    s.cpu_view[1].pid = 2;
  });
  const struct {
    Op failing;
    const char* line;
  } cases[] = {
      {Op::GetCpuInfo, "Error collecting CPU telemetry: broken"},
      {Op::GetGpuInfo, "Error collecting GPU telemetry: broken"},
      {Op::GetMemoryInfo, "Error collecting Memory telemetry: broken"},
      {Op::GetDiskInfo, "Error collecting Disk telemetry: broken"},
      {Op::GetMotherboardInfo, "Error collecting Motherboard telemetry: broken"},
      {Op::GetNetworkAdapters, "Error collecting Network telemetry: broken"},
      {Op::GetTopProcesses, "Error collecting Process telemetry: broken"},
  };
  HardwareMonitorServiceImpl service(clock_);
  HardwareMonitorServiceTestPeer peer(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    logs_.Clear();
    Fake().SetHook(c.failing, [] { throw std::runtime_error("broken"); });
    clock_.Advance(20s);  // the disk inventory is collected again
    const TelemetrySnapshot s = peer.CollectCurrentTelemetry();
    Fake().SetHook(c.failing, nullptr);
    EXPECT_EQ(logs_.Texts(LogLevel::ERROR).size(), 1u);
    EXPECT_EQ(logs_.Count(c.line), 1);
    EXPECT_TRUE(s.has_timestamp());
    EXPECT_EQ(s.timestamp().nanos(), 0);
    EXPECT_EQ(s.has_cpu(), c.failing != Op::GetCpuInfo);
    EXPECT_EQ(s.gpus_size(), c.failing == Op::GetGpuInfo ? 0 : 1);
    EXPECT_EQ(s.has_ram(), c.failing != Op::GetMemoryInfo);
    EXPECT_EQ(s.storage_devices_size(), c.failing == Op::GetDiskInfo ? 0 : 1);
    EXPECT_EQ(s.has_motherboard(), c.failing != Op::GetMotherboardInfo);
    EXPECT_EQ(s.network_adapters_size(), c.failing == Op::GetNetworkAdapters ? 0 : 1);
    EXPECT_EQ(s.top_processes_size(), c.failing == Op::GetTopProcesses ? 0 : 2);
    EXPECT_TRUE(logs_.Contains(" Service updates: processes="));
  }
}

}  // namespace
}  // namespace kestrune::service
