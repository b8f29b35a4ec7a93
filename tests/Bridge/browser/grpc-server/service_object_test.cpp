// The telemetry service object: start and stop, the published snapshot, the
// disk inventory cache and the HTTP-path view setter.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "tests/Bridge/browser/grpc-server/crash_log_dir.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"
#include "tests/Bridge/browser/grpc-server/service_test_peer.h"
#include "tests/Bridge/browser/grpc-server/text_pattern.h"
#include "tests/Core/hardware-monitoring/fake_hardware_monitor/fake_hardware_monitor.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using testing::CycleDriver;
using testing::Op;
using testing::ServiceTest;

using ServiceObjectTest = ServiceTest;

// The default scenario has one GPU and one disk, so an answer with no GPU and no storage can only
// be one built before any background publication. A published snapshot has gpus_size 1, as the
// next test shows.
void ExpectMinimal(const TelemetrySnapshot& s) {
  EXPECT_TRUE(s.has_timestamp());
  EXPECT_TRUE(s.has_cpu());
  EXPECT_TRUE(s.has_ram());
  EXPECT_EQ(s.gpus_size(), 0);
  EXPECT_FALSE(s.has_motherboard());
  EXPECT_EQ(s.storage_devices_size(), 0);
}

// The inner block destroys its service before the second one is built, and logs_ counts across the
// whole test. Each call made before any publication logs the fallback line once, so two calls give
// a count of 2.
TEST_F(ServiceObjectTest, MinimalSnapshotsUntilTheFirstPublication) {
  {
    HardwareMonitorServiceImpl service(clock_);
    ExpectMinimal(service.GetCurrentSensors());
    ExpectMinimal(service.GetCurrentSensors());
    EXPECT_EQ(logs_.Count("[SENSORS] No background data yet - collecting minimal instant data..."), 2);
  }
  // After a failed start the answers stay minimal.
  testing::CrashLogDir crash_dir;
  // With initialized false, the fake makes Initialize fail, which is the failed start under test.
  Fake().Update([](auto& s) { s.initialized = false; });
  HardwareMonitorServiceImpl service(clock_);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(service.Initialize());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[CRASH] Failed to initialize hardware monitor\n");
  // The failure is also written, with a timestamp, to the file read back from crash_dir;
  // MatchesPattern checks the timestamp by pattern, not by its value.
  EXPECT_TRUE(testing::MatchesPattern(crash_dir.Contents(),
                                      "[####-##-## ##:##:##] Failed to initialize hardware monitor\n"))
      << crash_dir.Contents();
  EXPECT_TRUE(logs_.Contains("Failed to initialize hardware monitor"));
  ExpectMinimal(service.GetCurrentSensors());
  // Two from the first block plus one from the call at 188 makes 3.
  EXPECT_EQ(logs_.Count("No background data yet"), 3);
  // No collector and no refresh tasks ran.
  EXPECT_EQ(Fake().Calls(Op::StartSensorCycle), 0);
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 0);
}

TEST_F(ServiceObjectTest, StopKeepsTheLastSnapshotAndStopsOnce) {
  // A 1000 ms hardware poll keeps the cycle sleep clear of the 500 ms waits that CycleDriver
  // skips.
  testing::UsePollSettings(1000, 2000);
  HardwareMonitorServiceImpl service(clock_);
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  // A second start must not start a second collector.
  EXPECT_TRUE(service.Initialize());
  // Reading only after the first cycle sleep makes the snapshot the collector's publication, not a
  // minimal answer.
  cycles.AwaitSleep();
  const TelemetrySnapshot published = service.GetCurrentSensors();
  EXPECT_TRUE(published.has_cpu());
  EXPECT_EQ(published.gpus_size(), 1);

  service.Shutdown();
  service.Shutdown();
  // Two Shutdown calls and one stop line, together with one start line after two Initialize calls,
  // show that start and stop each happen once.
  EXPECT_EQ(logs_.Count("[BACKGROUND] Sensor collection thread stopped"), 1);
  EXPECT_EQ(logs_.Count("[BACKGROUND] Collector thread started"), 1);
  // After Shutdown the last publication is still returned unchanged, and the minimal fallback line
  // never appears.
  EXPECT_TRUE(MessageDifferencer::Equals(service.GetCurrentSensors(), published));
  EXPECT_FALSE(logs_.Contains("No background data yet"));
}

TEST_F(ServiceObjectTest, FacadeThatCannotBeBuiltIsReportedAndRethrown) {
  // The hook makes the fake's construction throw, so the service constructor fails.
  Fake().SetHook(Op::Construct, [] { throw std::runtime_error("no counters"); });
  // The same exception type must reach the caller after the message, with the exception text
  // appended, has been logged.
  EXPECT_THROW(HardwareMonitorServiceImpl service(clock_), std::runtime_error);
  EXPECT_TRUE(logs_.Contains("Failed to create hardware monitor: no counters"));
}

TEST_F(ServiceObjectTest, ActiveViewOfTheHttpPath) {
  // Every disk task collects (an empty list is never cached).
  Fake().Update([](auto& s) { s.disks.clear(); });
  HardwareMonitorServiceImpl service(clock_);
  HardwareMonitorServiceTestPeer peer(service);
  // Each case gives the name passed to SetActiveView, the expected stored view, the interval text
  // in the log line, and the disk and motherboard collections the change starts. "Disk" behaves
  // like "dashboard" except that it starts no disk task, so the name is matched with its case.
  const struct {
    const char* name;
    int view;
    const char* interval;
    int disk_tasks;
    int motherboard_tasks;
  } cases[] = {
      {"Disk", 0, "2.5s (optimized)", 0, 0},
      {"disk", 5, "1s (detail mode)", 1, 0},
      {"dashboard", 0, "2.5s (optimized)", 1, 0},
      {"motherboard", 6, "1s (detail mode)", 0, 1},
      {"cpu", 1, "1s (detail mode)", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int disks_before = Fake().Calls(Op::GetDiskInfo);
    const int boards_before = Fake().Calls(Op::GetMotherboardInfo);
    service.SetActiveView(c.name);
    // Refresh tasks run asynchronously; the counts are read only after they finish.
    peer.WaitForTasks();
    EXPECT_EQ(peer.ActiveView(), c.view);
    // The fake's counters keep growing across cases, so each case compares the change against its
    // own earlier reading.
    EXPECT_EQ(Fake().Calls(Op::GetDiskInfo) - disks_before, c.disk_tasks);
    EXPECT_EQ(Fake().Calls(Op::GetMotherboardInfo) - boards_before, c.motherboard_tasks);
    EXPECT_TRUE(logs_.Contains(std::string("[GRPC] Active view changed to: ") + c.name +
                               " - Update interval: " + c.interval));
  }
}

TEST_F(ServiceObjectTest, DiskCacheNeverWaitsForARunningCollection) {
  // Only the first GetDiskInfo call blocks on the gate; later calls pass straight through.
  kestrune::testing::Gate gate;
  std::atomic<int> entered{0};
  Fake().SetHook(Op::GetDiskInfo, [&] {
    if (++entered == 1) gate.Wait();
  });
  HardwareMonitorServiceImpl service(clock_);
  auto held = std::async(std::launch::async, [&] { return service.GetCachedDiskInfo(); });
  // Destroyed before the future: a failed assertion must not leave the
  // collection held.
  struct OpenAtExit {
    kestrune::testing::Gate& gate;
    ~OpenAtExit() { gate.Open(); }
  } open_at_exit{gate};
  // This makes sure the held collection is inside GetDiskInfo before the other callers start.
  ASSERT_TRUE(gate.WaitForArrivals(1));

  // While the first collection is held: another caller gets the cached
  // list (nothing yet) and a reset returns, both at once.
  auto other = std::async(std::launch::async, [&] { return service.GetCachedDiskInfo(); });
  // A real 100 ms wait that ends ready shows that the call did not queue behind the held
  // collection.
  const bool other_returned = other.wait_for(100ms) == std::future_status::ready;
  auto reset = std::async(std::launch::async, [&] { service.RefreshDiskDataWithReset(); });
  const bool reset_returned = reset.wait_for(100ms) == std::future_status::ready;
  // The gate opens only after both results are read, so a blocked call would have shown up as a
  // timeout.
  gate.Open();
  EXPECT_TRUE(other_returned);
  EXPECT_TRUE(reset_returned);
  // The held collection has not stored anything yet, so the cached list is still empty.
  EXPECT_TRUE(other.get().empty());
  reset.get();
  EXPECT_EQ(Fake().Calls(Op::ResetDiskPerformanceBaselines), 1);
  EXPECT_EQ(held.get().size(), 1u);
  // The reset came during the collection: its result is kept but stale,
  // so the next call collects again.
  EXPECT_EQ(service.GetCachedDiskInfo().size(), 1u);
  // One call is the held collection and one is the re-collection at 284, which the reset made
  // stale.
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 2);
}

TEST_F(ServiceObjectTest, AFailedFirstEnumerationEndsTheWaitForItAndTheWaiterCollects) {
  kestrune::testing::Gate gate;
  std::atomic<int> entered{0};
  // The first entry blocks and then throws; the second returns normally and yields the default
  // disk.
  Fake().SetHook(Op::GetDiskInfo, [&] {
    if (++entered > 1) return;
    gate.Wait();
    throw std::runtime_error("volumes not ready");
  });
  HardwareMonitorServiceImpl service(clock_);
  using Wait = HardwareMonitorServiceImpl::DiskListWait;
  auto failing = std::async(std::launch::async, [&] { return service.GetCachedDiskInfo(); });
  // Only expectations until the gate opens: the futures wait for the held
  // collection when they go.
  EXPECT_TRUE(gate.WaitForArrivals(1));
  auto waiting = std::async(std::launch::async,
                            [&] { return service.GetCachedDiskInfo(Wait::kForFirstEnumeration); });
  EXPECT_TRUE(logs_.WaitFor("[DISK] Waiting for the first disk enumeration"));
  // Still pending after 50 ms shows that the caller is really waiting, not returning at once.
  const bool waited = waiting.wait_for(50ms) == std::future_status::timeout;
  gate.Open();
  EXPECT_TRUE(waited);
  EXPECT_THROW(failing.get(), std::runtime_error);
  // The failure ends the wait, and the waiter then collects for itself, which is the second entry
  // counted at 310.
  EXPECT_EQ(waiting.get().size(), 1u);
  EXPECT_EQ(entered.load(), 2);
}

TEST_F(ServiceObjectTest, DiskInventoryCache) {
  HardwareMonitorServiceImpl service(clock_);
  EXPECT_EQ(service.GetCachedDiskInfo().size(), 1u);
  // Worked trace: a collection at t=0 is still served at t=19 s (1 call) and collected again at
  // t=20 s (2 calls), so a list stays fresh for less than 20 s.
  clock_.Advance(19s);
  service.GetCachedDiskInfo();
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 1);
  clock_.Advance(1s);  // 20 s after the collection
  service.GetCachedDiskInfo();
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 2);

  // The reset only clears baselines and marks the cache stale; the collection happens at the next
  // read, 327.
  service.RefreshDiskDataWithReset();
  EXPECT_EQ(Fake().Calls(Op::ResetDiskPerformanceBaselines), 1);
  EXPECT_TRUE(logs_.Contains("Disk cache invalidated with baseline reset for immediate refresh"));
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 2);  // nothing collected by the reset itself
  service.GetCachedDiskInfo();
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 3);

  // A machine without volumes collects on every call.
  Fake().Update([](auto& s) { s.disks.clear(); });
  clock_.Advance(20s);
  // An empty list is never cached, so these two calls make counts 4 and 5.
  service.GetCachedDiskInfo();
  service.GetCachedDiskInfo();
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 5);

  // A failed collection keeps the previous list and its time.
  Fake().Update(testing::DefaultScenario);
  clock_.Advance(20s);
  // This call collects (6), the throwing one at 343 is 7, and the call at 346 is 8. The failure
  // kept the time from 340, which is 20 s old by then.
  service.GetCachedDiskInfo();
  Fake().SetHook(Op::GetDiskInfo, [] { throw std::runtime_error("volume vanished"); });
  clock_.Advance(20s);
  EXPECT_THROW(service.GetCachedDiskInfo(), std::runtime_error);
  Fake().SetHook(Op::GetDiskInfo, nullptr);
  // The old list and its time stay: the next call collects again.
  EXPECT_EQ(service.GetCachedDiskInfo().size(), 1u);
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 8);

  // A failing baseline reset is logged, never thrown.
  Fake().SetHook(Op::ResetDiskPerformanceBaselines, [] { throw std::runtime_error("busy"); });
  EXPECT_NO_THROW(service.RefreshDiskDataWithReset());
  EXPECT_TRUE(logs_.Contains("Error refreshing disk data with reset: busy"));
  Fake().SetHook(Op::ResetDiskPerformanceBaselines, [] { throw 42; });
  EXPECT_NO_THROW(service.RefreshDiskDataWithReset());
  EXPECT_TRUE(logs_.Contains("Unknown error refreshing disk data with reset"));
}

TEST_F(ServiceObjectTest, SlowDiskCollectionsAreReported) {
  HardwareMonitorServiceImpl service(clock_);
  const struct {
    std::chrono::milliseconds took;
    LogLevel level;
    bool logged;
  } cases[] = {{300ms, LogLevel::WARN, false}, {301ms, LogLevel::WARN, true},
               {3000ms, LogLevel::WARN, true}, {3001ms, LogLevel::ERROR, true}};
  // Each case makes the hook advance the fake clock by took during the collection, so took is the
  // measured duration. Up to 300 ms nothing is logged, from 301 ms through 3000 ms one WARN line
  // is logged, and from 3001 ms one ERROR line is logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.took.count());
    logs_.Clear();
    Fake().SetHook(Op::GetDiskInfo, [&] { clock_.Advance(c.took); });
    // Advancing 20 s makes the cache stale, so every case really collects.
    clock_.Advance(20s);
    service.GetCachedDiskInfo();
    const std::string text = "[DISK] Disk info collection took " + std::to_string(c.took.count()) + "ms";
    EXPECT_EQ(logs_.Texts(c.level) == std::vector<std::string>{text}, c.logged);
    if (!c.logged) {
      EXPECT_FALSE(logs_.Contains("[DISK]"));
    }
  }
}

}  // namespace
}  // namespace kestrune::service
