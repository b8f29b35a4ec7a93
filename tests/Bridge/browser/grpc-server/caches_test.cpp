// The four asynchronous cache slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <future>
#include <memory>
#include <stdexcept>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"
#include "tests/Bridge/browser/grpc-server/service_test_peer.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::Gate;
using testing::Op;
using testing::ServiceTest;

using CachesTest = ServiceTest;

TEST_F(CachesTest, ReadThroughSlotsRebuildOnlyWhenOld) {
  HardwareMonitorServiceImpl service(clock_);
  HardwareMonitorServiceTestPeer peer(service);

  const TelemetrySnapshot first = peer.CachedNetwork();
  EXPECT_EQ(first.network_adapters_size(), 1);
  EXPECT_FALSE(first.has_timestamp());
  clock_.Advance(900ms);
  Fake().Update([](auto& s) { s.adapters[0].adapter_name = "renamed"; });
  EXPECT_EQ(peer.CachedNetwork().network_adapters(0).adapter_name(), "eth0");
  EXPECT_EQ(Fake().Calls(Op::GetNetworkAdapters), 1);
  clock_.Advance(100ms);  // 1000 ms after the build
  EXPECT_EQ(peer.CachedNetwork().network_adapters(0).adapter_name(), "renamed");
  EXPECT_EQ(Fake().Calls(Op::GetNetworkAdapters), 2);

  // The first process read builds although no task has run.
  Fake().Update([](auto& s) { s.cpu_view.resize(3); });
  EXPECT_EQ(peer.CachedProcesses().top_processes_size(), 3);
  EXPECT_EQ(Fake().Calls(Op::UpdateProcesses), 1);
  // A task that stored 1 s ago is served as it is.
  clock_.Advance(2s);
  Fake().Update([](auto& s) { s.cpu_view.resize(5); });
  peer.TriggerProcesses();
  peer.WaitForTasks();
  EXPECT_EQ(Fake().Calls(Op::UpdateProcesses), 2);
  clock_.Advance(1s);
  Fake().Update([](auto& s) { s.cpu_view.resize(7); });
  EXPECT_EQ(peer.CachedProcesses().top_processes_size(), 5);
  EXPECT_EQ(Fake().Calls(Op::UpdateProcesses), 2);

  // A failing build passes to the caller and leaves the slot as it was.
  clock_.Advance(2s);
  Fake().SetHook(Op::UpdateProcesses, [] { throw std::runtime_error("no processes"); });
  EXPECT_THROW(peer.CachedProcesses(), std::runtime_error);
  Fake().SetHook(Op::UpdateProcesses, nullptr);
  EXPECT_EQ(peer.CachedProcesses().top_processes_size(), 7);
}

TEST_F(CachesTest, RefreshCountsNameWhatMayStillBeServed) {
  HardwareMonitorServiceImpl service(clock_);
  HardwareMonitorServiceTestPeer peer(service);
  // Nothing collected yet: a caller must ask for the section itself.
  EXPECT_EQ(service.NetworkRefreshCount(), 0u);
  EXPECT_EQ(service.ProcessRefreshCount(), 0u);

  peer.CachedNetwork();
  peer.CachedProcesses();
  EXPECT_EQ(service.NetworkRefreshCount(), 1u);
  EXPECT_EQ(service.ProcessRefreshCount(), 1u);  // the facade's count of view rebuilds
  peer.TriggerProcesses();
  peer.WaitForTasks();
  EXPECT_EQ(service.ProcessRefreshCount(), 2u);

  // Each is due again at the age its slot serves.
  clock_.Advance(950ms);
  EXPECT_EQ(service.NetworkRefreshCount(), 0u);
  EXPECT_EQ(service.ProcessRefreshCount(), 2u);
  clock_.Advance(550ms);
  EXPECT_EQ(service.ProcessRefreshCount(), 0u);

  // While a reader rebuilds the slot, what it holds may still be served,
  // and asking does not wait for the build.
  Gate gate;
  Fake().SetHook(Op::UpdateProcesses, [&] { gate.Wait(); });
  auto rebuild = std::async(std::launch::async, [&] { return peer.CachedProcesses(); });
  ASSERT_TRUE(gate.WaitForArrivals(1));
  auto asked = std::async(std::launch::async, [&] { return service.ProcessRefreshCount(); });
  const bool answered = asked.wait_for(10s) == std::future_status::ready;
  gate.Open();
  EXPECT_TRUE(answered);
  EXPECT_EQ(asked.get(), 2u);
  rebuild.get();
  EXPECT_EQ(service.ProcessRefreshCount(), 3u);

  // A rebuild that fails leaves the slot due.
  clock_.Advance(2s);
  Fake().SetHook(Op::UpdateProcesses, [] { throw std::runtime_error("no processes"); });
  EXPECT_THROW(peer.CachedProcesses(), std::runtime_error);
  EXPECT_EQ(service.ProcessRefreshCount(), 0u);
}

TEST_F(CachesTest, ProcessSnapshotIsCutFromTheViewsOfTheLastRefresh) {
  HardwareMonitorServiceImpl service(clock_);
  Fake().Update([](auto& s) { s.cpu_view.resize(3); });
  EXPECT_EQ(service.GetCurrentProcesses().top_processes_size(), 3);
  Fake().Update([](auto& s) { s.cpu_view.resize(4); });
  EXPECT_EQ(service.GetCurrentProcesses().top_processes_size(), 4);
  EXPECT_EQ(Fake().Calls(Op::UpdateProcesses), 1);
  clock_.Advance(1500ms);
  service.GetCurrentProcesses();
  EXPECT_EQ(Fake().Calls(Op::UpdateProcesses), 2);
}

TEST_F(CachesTest, SecondTriggerWaitsForTheFirstTask) {
  Fake().Update([](auto& s) { s.disks.clear(); });  // every task collects
  Gate gate;
  std::atomic<int> entered{0};
  Fake().SetHook(Op::GetDiskInfo, [&] {
    if (++entered == 2) gate.Wait();
  });
  HardwareMonitorServiceImpl service(clock_);
  HardwareMonitorServiceTestPeer peer(service);
  // After the first enumeration (a slot task waits for that one, see the
  // collector's tests).
  peer.TriggerDisk();
  peer.WaitForTasks();
  clock_.Advance(1s);
  peer.TriggerDisk();  // returns while its task is held
  ASSERT_TRUE(gate.WaitForArrivals(1));
  auto second = std::async(std::launch::async, [&] { peer.TriggerDisk(); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  // The second task does not wait for the held collection: it takes the
  // cached list and fills the slot while the first is still held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (peer.DiskSlotTime() != clock_.SteadyNow() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(peer.DiskSlotTime(), clock_.SteadyNow());
  gate.Open();
  second.get();
  peer.WaitForTasks();
  EXPECT_EQ(entered.load(), 2);
  EXPECT_TRUE(peer.DiskSlot().has_timestamp());
}

TEST_F(CachesTest, FailingTaskKeepsTheSlot) {
  HardwareMonitorServiceImpl service(clock_);
  HardwareMonitorServiceTestPeer peer(service);
  Fake().SetHook(Op::GetDiskInfo, [] { throw std::runtime_error("no volumes"); });
  peer.TriggerDisk();
  peer.WaitForTasks();
  EXPECT_TRUE(logs_.Contains("[ERROR] Disk background update failed: no volumes"));
  EXPECT_FALSE(peer.DiskSlot().has_timestamp());
  EXPECT_EQ(peer.DiskSlotTime(), platform::Clock::SteadyTime{});

  // Exceptions of other kinds end the task silently.
  logs_.Clear();
  Fake().SetHook(Op::GetMotherboardInfo, [] { throw 7; });
  peer.TriggerMotherboard();
  peer.WaitForTasks();
  EXPECT_TRUE(logs_.Texts(LogLevel::ERROR).empty());
  EXPECT_FALSE(peer.MotherboardSlot().has_motherboard());
}

TEST_F(CachesTest, DestructionWaitsForARunningTask) {
  Gate gate;
  std::atomic<bool> task_done{false};
  Fake().SetHook(Op::GetMotherboardInfo, [&] {
    gate.Wait();
    task_done = true;
  });
  auto service = std::make_unique<HardwareMonitorServiceImpl>(clock_);
  HardwareMonitorServiceTestPeer(*service).TriggerMotherboard();
  ASSERT_TRUE(gate.WaitForArrivals(1));
  auto destroyed = std::async(std::launch::async, [&] { service.reset(); });
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
  gate.Open();
  destroyed.get();
  EXPECT_TRUE(task_done.load());
}

}  // namespace
}  // namespace kestrune::service
