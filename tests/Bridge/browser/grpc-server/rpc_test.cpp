// The gRPC methods called in process, as the forwarders and the live-event
// broadcaster call them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/process_info_to_proto.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"
#include "tests/Bridge/browser/grpc-server/service_test_peer.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using testing::Op;
using testing::ServiceTest;

// Each test gets a fresh service on the fixture's fake clock, plus a peer that reaches its
// internals: active view, process cache, background tasks and the swappable process converter.
class RpcTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The service reads the fake clock from construction, so uptime and process-cache age are
    // measured from here.
    service_ = std::make_unique<HardwareMonitorServiceImpl>(clock_);
    peer_ = std::make_unique<HardwareMonitorServiceTestPeer>(*service_);
  }
  // Restores the standard converter, since several tests swap in throwing ones through the peer.
  void TearDown() override { peer_->SetProcessConverter(&ProcessInfoToProto); }

  // Copies the protobuf property map into an ordered std::map, so whole maps compare with
  // EXPECT_EQ and a missing key throws from at().
  std::map<std::string, std::string> Props(const HardwareComponent& c) {
    return {c.properties().begin(), c.properties().end()};
  }

  grpc::ServerContext context_;
  std::unique_ptr<HardwareMonitorServiceImpl> service_;
  std::unique_ptr<HardwareMonitorServiceTestPeer> peer_;
};

TEST_F(RpcTest, HealthCheckReportsWholeSecondsSinceConstruction) {
  // 59.9 s is expected to report 59, so uptime is truncated to whole seconds, not rounded.
  clock_.Advance(59900ms);
  HealthCheckRequest request;
  HealthCheckResponse response;
  ASSERT_TRUE(service_->HealthCheck(&context_, &request, &response).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  EXPECT_EQ(response.version(), "1.0.0");
  EXPECT_EQ(response.uptime_seconds(), 59u);

  GetHistoricalTelemetryRequest history_request;
  history_request.set_duration_seconds(3600);
  GetHistoricalTelemetryResponse history;
  // With no snapshots recorded, the history call still succeeds and returns an empty list.
  EXPECT_TRUE(service_->GetHistoricalTelemetry(&context_, &history_request, &history).ok());
  EXPECT_EQ(history.snapshots_size(), 0);
}

TEST_F(RpcTest, InventoryComponentsAndProperties) {
  // An empty GPU name drops the GPU component. A second disk without a model adds a second Storage
  // entry. Blanked motherboard fields exercise the fallbacks.
  Fake().Update([](auto& s) {
    s.cpu.cores = 8;
    s.cpu.threads = 16;
    s.cpu.base_frequency = 3600.5;
    s.cpu.die_size = "";
    s.gpu.name = "";
    hardware::DiskInfo second;
    second.drive_letter = "D:";
    second.model = "";
    second.total_gb = 1863;
    second.manufacturer = "Maker";
    s.disks.push_back(second);
    s.motherboard = {};
    s.motherboard.manufacturer = "";
    s.motherboard.product = "";
    s.motherboard.bios_version = "";
    s.motherboard.bios_date = "";
    s.motherboard.socket = "";
    s.motherboard.form_factor = "";
    s.motherboard.superio_chip = "";
    s.motherboard.motherboard_serial = "";
    s.motherboard.motherboard_part_number = "";
    s.motherboard.motherboard_version = "";
    s.motherboard.smbios_version = "";
    s.motherboard.smbios_major_version = "";
    s.motherboard.smbios_minor_version = "";
    s.motherboard.voltage_sensors.resize(2);
    s.motherboard.temperature_sensors.resize(3);
  });
  GetHardwareInventoryRequest request;
  GetHardwareInventoryResponse response;
  ASSERT_TRUE(service_->GetHardwareInventory(&context_, &request, &response).ok());
  const HardwareInventory& inv = response.current_inventory();
  EXPECT_TRUE(inv.has_timestamp());
  EXPECT_EQ(response.historical_snapshots_size(), 0);
  std::vector<std::string> types;
  for (const auto& c : inv.components()) types.push_back(c.component_type());
  EXPECT_EQ(types, (std::vector<std::string>{"CPU", "Memory", "Storage", "Storage", "Motherboard"}));

  const auto cpu = Props(inv.components(0));
  EXPECT_EQ(inv.components(0).model(), "Test CPU");
  EXPECT_EQ(cpu.at("cores"), "8");
  EXPECT_EQ(cpu.at("threads"), "16");
  // The frequency is expected in six-decimal fixed form. The empty die size omits the key instead
  // of writing an empty value.
  EXPECT_EQ(cpu.at("base_frequency"), "3600.500000");
  EXPECT_EQ(cpu.at("l1Cache"), "N/A");
  EXPECT_EQ(cpu.at("socket_designation"), "Unknown");
  EXPECT_EQ(cpu.count("die_size"), 0u);
  EXPECT_EQ(cpu.at("sensor_count"), "28");

  EXPECT_EQ(Props(inv.components(1)).at("total_mb"), "16384");
  EXPECT_EQ(inv.components(2).model(), "Test SSD");
  EXPECT_EQ(inv.components(3).model(), "D:");  // no model: the drive text
  EXPECT_EQ(inv.components(3).manufacturer(), "Maker");
  const auto disk = Props(inv.components(3));
  EXPECT_EQ(disk.at("total_gb"), "1863");
  EXPECT_EQ(disk.at("drive_letter"), "D:");
  EXPECT_EQ(disk.at("type"), "Unknown");

  const HardwareComponent& board = inv.components(4);
  // Empty motherboard strings come back as Unknown, except form_factor, which falls back to ATX,
  // and the serial number, which stays empty. Sensor counts are the sizes of the sensor lists.
  EXPECT_EQ(board.manufacturer(), "Unknown");
  EXPECT_EQ(board.model(), "Unknown");
  EXPECT_EQ(board.serial_number(), "");
  const std::map<std::string, std::string> expected_board = {
      {"bios_version", "Unknown"},         {"bios_date", "Unknown"},
      {"socket", "Unknown"},               {"form_factor", "ATX"},
      {"superio_chip", "Unknown"},         {"motherboard_serial", "Unknown"},
      {"motherboard_part_number", "Unknown"}, {"motherboard_version", "Unknown"},
      {"smbios_version", "Unknown"},       {"smbios_major_version", "Unknown"},
      {"smbios_minor_version", "Unknown"}, {"rgb_supported", "false"},
      {"voltage_sensor_count", "2"},       {"temperature_sensor_count", "3"},
      {"fan_sensor_count", "0"},
  };
  EXPECT_EQ(Props(board), expected_board);
  // Reading the inventory starts the sensor cycle exactly once.
  EXPECT_EQ(Fake().Calls(Op::StartSensorCycle), 1);
}

TEST_F(RpcTest, InventoryGpuAndLightingProperties) {
  Fake().Update([](auto& s) {
    s.cpu.die_size = "215 mm2";
    // A VRAM of −1 is passed through as text, and data source 3 is expected to be named D3DKMT.
    s.gpu.vram_total_mb = -1;
    s.gpu.pcie_generation = 4;
    s.gpu.driver_installed = true;
    s.gpu.driver_status_message = "ok";
    s.gpu.data_source = 3;
    s.motherboard.rgb_supported = true;
    s.motherboard.rgb_available_modes = {"Static", "Breathing"};
    s.motherboard.product = "Board X";
  });
  GetHardwareInventoryRequest request;
  GetHardwareInventoryResponse response;
  ASSERT_TRUE(service_->GetHardwareInventory(&context_, &request, &response).ok());
  const auto& inv = response.current_inventory();
  ASSERT_EQ(inv.components(1).component_type(), "GPU");
  EXPECT_EQ(Props(inv.components(0)).at("die_size"), "215 mm2");
  const auto gpu = Props(inv.components(1));
  EXPECT_EQ(inv.components(1).model(), "Test GPU");
  EXPECT_EQ(gpu.at("memory_mb"), "-1");
  EXPECT_EQ(gpu.at("pcie_generation"), "4");
  EXPECT_EQ(gpu.at("driver_installed"), "true");
  EXPECT_EQ(gpu.at("data_source"), "D3DKMT");
  EXPECT_EQ(gpu.at("driver_status"), "ok");
  // The board is found from the end, because the GPU entry makes the list one longer than in the
  // previous test.
  const auto& board = inv.components(inv.components_size() - 1);
  EXPECT_EQ(board.model(), "Board X");
  // Available lighting modes are joined with commas and no spaces.
  EXPECT_EQ(Props(board).at("rgb_available_modes"), "Static,Breathing");
  EXPECT_EQ(Props(board).at("rgb_supported"), "true");
}

TEST_F(RpcTest, SetActiveViewRpc) {
  SetActiveViewRequest request;
  SetActiveViewResponse response;
  request.set_view("cpu");
  // A known view sets the numeric view (1 for cpu) and logs the change.
  ASSERT_TRUE(service_->SetActiveView(&context_, &request, &response).ok());
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.message(), "View set to: cpu");
  EXPECT_EQ(peer_->ActiveView(), 1);
  EXPECT_TRUE(logs_.Contains("[SSE] Active view changed to: cpu"));

  logs_.Clear();
  // View names are case-sensitive: Disk is rejected with a message, the current view is kept and
  // nothing is logged.
  request.set_view("Disk");
  ASSERT_TRUE(service_->SetActiveView(&context_, &request, &response).ok());
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.message(), "Unknown view: Disk");
  EXPECT_EQ(peer_->ActiveView(), 1);  // unchanged
  EXPECT_TRUE(logs_.Texts().empty());

  // No disk refresh from this setter; the motherboard view refreshes the board.
  request.set_view("disk");
  ASSERT_TRUE(service_->SetActiveView(&context_, &request, &response).ok());
  request.set_view("motherboard");
  ASSERT_TRUE(service_->SetActiveView(&context_, &request, &response).ok());
  // The board refresh runs as a background task, so call counts are read only after the peer
  // drains the task queue.
  peer_->WaitForTasks();
  EXPECT_EQ(peer_->ActiveView(), 6);
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 0);
  EXPECT_EQ(Fake().Calls(Op::GetMotherboardInfo), 1);
}

TEST_F(RpcTest, ProcessListLimitsAndTimestamp) {
  Fake().Update([](auto& s) {
    s.cpu_view.resize(50);
    for (std::size_t i = 0; i < 50; ++i) s.cpu_view[i].pid = static_cast<std::uint32_t>(i + 1);
    s.network_view.resize(1);
    s.network_view[0].network_recv_bytes_per_sec = 1000000;
  });
  // The process responses checked below carry the fake clock's wall time in milliseconds.
  const std::uint64_t now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch()).count());
  const struct {
    std::uint32_t limit;
    int rows;
  } cases[] = {{0, 10}, {80, 50}, {3, 3}};
  for (const auto& c : cases) {
    GetCpuProcessesRequest request;
    request.set_limit(c.limit);
    GetCpuProcessesResponse response;
    ASSERT_TRUE(service_->GetCpuProcesses(&context_, &request, &response).ok());
    EXPECT_EQ(response.processes_size(), c.rows) << c.limit;
    EXPECT_EQ(response.timestamp_ms(), now_ms);
  }
  // Three calls within 1500 ms refreshed the process list once.
  EXPECT_EQ(Fake().Calls(Op::UpdateProcesses), 1);

  GetGpuProcessesRequest gpu_request;
  GetGpuProcessesResponse gpu;
  ASSERT_TRUE(service_->GetGpuProcesses(&context_, &gpu_request, &gpu).ok());
  EXPECT_EQ(gpu.processes_size(), 0);
  EXPECT_EQ(gpu.timestamp_ms(), now_ms);

  GetNetworkProcessesRequest net_request;
  GetNetworkProcessesResponse net;
  ASSERT_TRUE(service_->GetNetworkProcesses(&context_, &net_request, &net).ok());
  ASSERT_EQ(net.processes_size(), 1);
  // 1,000,000 received bytes per second becomes 8.0 Mbps: times 8 bits, divided by 1,000,000.
  EXPECT_DOUBLE_EQ(net.processes(0).network_recv_mbps(), 8.0);

  GetDiskProcessesRequest disk_request;
  GetDiskProcessesResponse disk;
  ASSERT_TRUE(service_->GetDiskProcesses(&context_, &disk_request, &disk).ok());
  // An empty disk list is still a success and is logged with its count.
  EXPECT_TRUE(logs_.Contains("[gRPC] GetDiskProcesses: Returning 0 processes"));
}

// Converters swapped in through the peer make the protobuf step fail. The first throws a
// std::exception, the second a non-standard value, and the third fails only on pid 2, after pid 1
// has converted.
void ThrowStd(const hardware::ProcessInfo&, ProcessMetrics*) { throw std::runtime_error("boom"); }
void ThrowOther(const hardware::ProcessInfo&, ProcessMetrics*) { throw 1; }
void ThrowOnSecond(const hardware::ProcessInfo& row, ProcessMetrics* out) {
  if (row.pid == 2) throw std::runtime_error("boom");
  ProcessInfoToProto(row, out);
}

TEST_F(RpcTest, ProcessListFailuresAnswerInternal) {
  Fake().Update([](auto& s) {
    s.cpu_view.resize(2);
    s.cpu_view[0].pid = 1;
    s.cpu_view[1].pid = 2;
    s.gpu_view = s.memory_view = s.cpu_view;
  });
  // Failure is injected at each point in turn: the top-process query, the conversion or the
  // process-list refresh. Each point is tried with a std::exception and with a non-standard throw.
  enum class Where { ViewStd, ViewOther, ConvertStd, ConvertOther, RefreshStd, RefreshOther };
  const struct {
    Where where;
    const char* log;  // after the tag
    const char* status;  // "%s" stands for the method
  } rows[] = {
      {Where::ViewStd, "ERROR in GetTopProcesses: boom", "Failed to get top processes"},
      {Where::ViewOther, "ERROR: Unknown exception in GetTopProcesses", "Unknown error in get top processes"},
      {Where::ConvertStd, "ERROR in protobuf conversion: boom", "Failed to convert processes"},
      {Where::ConvertOther, "ERROR: Unknown exception in protobuf conversion", "Unknown error in conversion"},
      {Where::RefreshStd, "FATAL ERROR: boom", "Fatal error in %s"},
      {Where::RefreshOther, "FATAL ERROR: Unknown exception", "Unknown fatal error"},
  };
  const struct {
    const char* tag;
    const char* method;
    std::function<grpc::Status(HardwareMonitorServiceImpl&, grpc::ServerContext*)> call;
  } methods[] = {
      {"[CPU PROCESSES]", "GetCpuProcesses",
       [](HardwareMonitorServiceImpl& s, grpc::ServerContext* ctx) {
         GetCpuProcessesRequest q;
         GetCpuProcessesResponse r;
         return s.GetCpuProcesses(ctx, &q, &r);
       }},
      {"[GPU PROCESSES]", "GetGpuProcesses",
       [](HardwareMonitorServiceImpl& s, grpc::ServerContext* ctx) {
         GetGpuProcessesRequest q;
         GetGpuProcessesResponse r;
         return s.GetGpuProcesses(ctx, &q, &r);
       }},
      {"[MEMORY PROCESSES]", "GetMemoryProcesses",
       [](HardwareMonitorServiceImpl& s, grpc::ServerContext* ctx) {
         GetMemoryProcessesRequest q;
         GetMemoryProcessesResponse r;
         return s.GetMemoryProcesses(ctx, &q, &r);
       }},
  };
  for (const auto& m : methods) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(m.method) + " / " + row.log);
      // Refresh the process list first, so that only the refresh rows make
      // the method rebuild it.
      clock_.Advance(2s);
      peer_->CachedProcesses();
      logs_.Clear();
      switch (row.where) {
        case Where::ViewStd: Fake().SetHook(Op::GetTopProcesses, [] { throw std::runtime_error("boom"); }); break;
        case Where::ViewOther: Fake().SetHook(Op::GetTopProcesses, [] { throw 1; }); break;
        case Where::ConvertStd: peer_->SetProcessConverter(&ThrowStd); break;
        case Where::ConvertOther: peer_->SetProcessConverter(&ThrowOther); break;
        case Where::RefreshStd:
          // Another 2 s makes the cache stale again, so the method refreshes it and reaches the
          // throwing UpdateProcesses hook.
          clock_.Advance(2s);
          Fake().SetHook(Op::UpdateProcesses, [] { throw std::runtime_error("boom"); });
          break;
        case Where::RefreshOther:
          clock_.Advance(2s);
          Fake().SetHook(Op::UpdateProcesses, [] { throw 1; });
          break;
      }
      const grpc::Status status = m.call(*service_, &context_);
      // Hooks and converter are reset straight after the call, before any assertion can end the
      // test, so the next row starts with only its own failure injected.
      Fake().SetHook(Op::GetTopProcesses, nullptr);
      Fake().SetHook(Op::UpdateProcesses, nullptr);
      peer_->SetProcessConverter(&ProcessInfoToProto);

      std::string message = row.status;
      // Only the fatal std::exception message names the method, so %s is filled with it here.
      if (const auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, m.method);
      // Every failure point answers INTERNAL and leaves exactly one ERROR log line, prefixed with
      // the method's tag.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(status.error_message(), message);
      const auto errors = logs_.Texts(LogLevel::ERROR);
      ASSERT_EQ(errors.size(), 1u);
      // The logger drops the caller's time stamp and the blanks after it.
      EXPECT_EQ(errors[0], std::string(m.tag) + " " + row.log);
    }
  }

  // Rows converted before a failure stay in the response.
  peer_->SetProcessConverter(&ThrowOnSecond);
  GetCpuProcessesRequest q;
  GetCpuProcessesResponse r;
  // ThrowOnSecond converts pid 1 normally and throws on pid 2, so the call fails with a partly
  // filled response.
  EXPECT_FALSE(service_->GetCpuProcesses(&context_, &q, &r).ok());
  ASSERT_GE(r.processes_size(), 1);
  EXPECT_EQ(r.processes(0).pid(), 1u);
}

TEST_F(RpcTest, DiskAndNetworkListsHaveOneGuard) {
  const struct {
    Op failing;
  } cases[] = {{Op::UpdateProcesses}, {Op::GetTopDiskProcesses}, {Op::GetTopNetworkProcesses}};
  for (const auto& c : cases) {
    // Advancing 2 s before each call leaves the cached process list stale, so each method runs the
    // refresh and can reach an UpdateProcesses hook.
    clock_.Advance(2s);
    logs_.Clear();
    Fake().SetHook(c.failing, [] { throw std::runtime_error("boom"); });
    GetDiskProcessesRequest dq;
    GetDiskProcessesResponse dr;
    const grpc::Status disk = service_->GetDiskProcesses(&context_, &dq, &dr);
    clock_.Advance(2s);
    GetNetworkProcessesRequest nq;
    GetNetworkProcessesResponse nr;
    const grpc::Status net = service_->GetNetworkProcesses(&context_, &nq, &nr);
    Fake().SetHook(c.failing, nullptr);

    if (c.failing != Op::GetTopNetworkProcesses) {
      EXPECT_EQ(disk.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(disk.error_message(), "Fatal error in GetDiskProcesses");
      EXPECT_TRUE(logs_.Contains("[DISK PROCESSES] FATAL ERROR: boom"));
    } else {
      EXPECT_TRUE(disk.ok());
    }
    if (c.failing != Op::GetTopDiskProcesses) {
      EXPECT_EQ(net.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(net.error_message(), "Fatal error in GetNetworkProcesses");
      EXPECT_TRUE(logs_.Contains("[NETWORK PROCESSES] FATAL ERROR: boom"));
    } else {
      EXPECT_TRUE(net.ok());
    }
  }
}

}  // namespace
}  // namespace kestrune::service
