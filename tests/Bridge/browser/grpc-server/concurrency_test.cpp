// The service under concurrent callers while the collector runs at 200-ms
// cycles; this binary also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"
#include "tests/Bridge/browser/grpc-server/service_test_peer.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::Gate;
using testing::Op;
using testing::ServiceTest;

using ConcurrencyTest = ServiceTest;

constexpr auto kRunFor = 3s;

TEST_F(ConcurrencyTest, CallersOnEveryPathWhileTheCollectorRuns) {
  testing::UsePollSettings(250, 250);
  Fake().Update([](auto& s) {
    s.cpu_view.resize(20);
    s.memory_view = s.gpu_view = s.disk_view = s.network_view = s.cpu_view;
  });
  auto server = std::make_unique<GrpcServer>(platform::SystemClock());
  server->SetActiveView("cpu");
  // Initialise the service without a gRPC server: the collector is what runs.
  HardwareMonitorServiceImpl* service = server->ServiceForTest();
  ASSERT_TRUE(service->Initialize());

  std::atomic<bool> stop{false};
  const auto loop = [&](std::function<void(int)> body) {
    return std::thread([&stop, body] {
      for (int i = 0; !stop.load(); ++i) body(i);
    });
  };
  const char* detail_views[] = {"cpu", "gpu", "memory", "network", "motherboard"};
  std::vector<std::thread> threads;
  threads.push_back(loop([&](int) { server->GetCurrentSensors(); }));
  threads.push_back(loop([&](int) { server->GetCurrentTelemetry(); }));
  threads.push_back(loop([&](int i) {
    server->GetCurrentProcesses();
    if (i % 4 == 0) server->RefreshDiskDataWithReset();
  }));
  threads.push_back(loop([&](int i) {
    server->SetActiveView(detail_views[i % 5]);
    grpc::ServerContext context;
    SetActiveViewRequest request;
    request.set_view(detail_views[(i + 2) % 5]);
    SetActiveViewResponse response;
    service->SetActiveView(&context, &request, &response);
    std::this_thread::sleep_for(5ms);
  }));
  threads.push_back(loop([&](int i) {
    server->GetCpuProcesses(static_cast<std::uint32_t>(i % 12));
    server->GetMemoryProcesses(5);
    server->GetGpuProcesses(0);
  }));
  threads.push_back(loop([&](int) {
    server->GetDiskProcesses(3);
    server->GetNetworkProcesses(3);
  }));
  threads.push_back(loop([&](int) { server->GetHardwareInventory(); }));
  threads.push_back(loop([&](int) {
    server->GetNetworkTelemetry();
    server->SetActiveView("disk");  // starts disk tasks
    std::this_thread::sleep_for(5ms);
  }));

  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(Fake().Calls(Op::StartSensorCycle), 5);
  EXPECT_TRUE(server->GetCurrentSensors().has_cpu());

  // Destroy the whole service while a motherboard task is held. A task the
  // view loop started may still be on its way to the hardware; it must be
  // done before the gate is set, or it is the one held and the test's own
  // view change waits for it for ever.
  HardwareMonitorServiceTestPeer(*service).WaitForTasks();
  Gate gate;
  Fake().SetHook(Op::GetMotherboardInfo, [&] { gate.Wait(); });
  const int arrivals = gate.Arrivals();
  server->SetActiveView("motherboard");
  ASSERT_TRUE(gate.WaitForArrivals(arrivals + 1));
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);
  gate.Open();
  destroyed.get();
}

}  // namespace
}  // namespace kestrune::service
