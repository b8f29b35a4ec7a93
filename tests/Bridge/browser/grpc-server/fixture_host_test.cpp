// The telemetry service over a captured machine: each test runs with
// KESTRUNE_HOST_ROOT pointing at its fixture tree from the start of the
// process (its CTest entry sets it), so the service's hardware monitor and
// the stand-in companion it starts both read the tree.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Core/shared-utils/config_manager.h"
#include "hardware_service.grpc.pb.h"
#include "tests/Bridge/browser/grpc-server/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;

// Each test starts a real server on a free loopback port and reads it through a generated stub. A
// test skips itself unless the host root names its own fixture tree.
class FixtureHostTest : public ::testing::Test {
 protected:
  // Runs only in the CTest entry that points the host root at `tree`.
  bool OnTree(const std::string& tree) {
    const char* root = std::getenv("KESTRUNE_HOST_ROOT");
    // Only the last path component is compared, so the tree may sit anywhere on disk.
    return root != nullptr && std::filesystem::path(root).filename() == tree;
  }

  void StartServer() {
    // Expects ProgramData to be set. A config with a 200 ms hardware poll is written there, then
    // loaded and reloaded into the ConfigManager singleton before the server is built, so that the
    // server picks it up.
    const auto folder = std::filesystem::path(std::getenv("ProgramData")) / "Kestrune" / "config";
    kestrune::testing::WriteFile(folder / "kestrune.conf", "HARDWARE_POLL_MS=200\n");
    auto& config = Kestrune::ConfigManager::Instance();
    config.Initialize(folder);
    config.Reload();
    server_ = std::make_unique<GrpcServer>();
    // Port 0 lets the system pick a free port, and SelectedPort reports the one it chose.
    ASSERT_TRUE(server_->Start("127.0.0.1:0"));
    grpc::ChannelArguments args;
    // The HTTP proxy is turned off so that a proxy set in the environment is never used for the
    // loopback channel.
    args.SetInt("grpc.enable_http_proxy", 0);
    stub_ = kestrune::HardwareMonitorService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server_->SelectedPort()), grpc::InsecureChannelCredentials(), args));
  }
  // The server is destroyed after each test, so its collector and port are gone before the next
  // test starts.
  void TearDown() override { server_.reset(); }

  kestrune::HardwareInventory Inventory() {
    grpc::ClientContext ctx;
    // The 10 s deadline turns a stalled server into a failed call rather than a hung test.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    kestrune::GetHardwareInventoryResponse response;
    EXPECT_TRUE(stub_->GetHardwareInventory(&ctx, {}, &response).ok());
    return response.current_inventory();
  }

  // Takes the first snapshot, then cancels the stream. It reads until Read returns false before
  // calling Finish, because the stream has to be drained first.
  kestrune::TelemetrySnapshot OneSnapshot() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    kestrune::StreamTelemetryRequest request;
    request.set_interval_ms(200);
    auto stream = stub_->StreamTelemetry(&ctx, request);
    kestrune::TelemetrySnapshot snapshot;
    EXPECT_TRUE(stream->Read(&snapshot));
    ctx.TryCancel();
    kestrune::TelemetrySnapshot rest;
    while (stream->Read(&rest)) {
    }
    stream->Finish();
    return snapshot;
  }

  testing::GrpcLogCapture logs_;
  std::unique_ptr<GrpcServer> server_;
  std::unique_ptr<kestrune::HardwareMonitorService::Stub> stub_;
};

TEST_F(FixtureHostTest, DesktopSmbiosModules) {
  if (!OnTree("desktop-smbios")) GTEST_SKIP() << "runs in its own CTest entry";
  StartServer();
  const kestrune::TelemetrySnapshot snapshot = OneSnapshot();  // parsed: valid UTF-8 throughout
  const auto& ram = snapshot.ram();
  ASSERT_EQ(ram.modules_size(), 4);
  const char* manufacturers[] = {"G.Skill", "Samsung", "Kingston (ICs: Samsung)", "Samsung"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ram.modules(i).manufacturer(), manufacturers[i]) << i;
  EXPECT_EQ(ram.modules(0).rated_speed(), "3200 MHz");
  EXPECT_EQ(ram.modules(0).capacity(), "16 GB");
  EXPECT_EQ(ram.modules(0).voltage(), "1.20V");
  EXPECT_EQ(ram.modules(0).serial_number(), "N/A");
  EXPECT_EQ(ram.modules(0).form_factor(), "DIMM");
  EXPECT_EQ(ram.modules(0).memory_type(), "DDR4");
  EXPECT_EQ(ram.modules(3).part_number(), "M378A1K43CB2-C?D");  // the byte that is not UTF-8
  EXPECT_EQ(ram.module_count(), 4);
  EXPECT_EQ(ram.bank_count(), 4);
  // 73,728 MB is 72 × 1024 MB, which is more than four 16 GB modules, so the modules are not all
  // the size of module 0.
  EXPECT_EQ(ram.total_mb(), 73728u);

  // The inventory's Memory component must report the same total as the snapshot, as decimal text.
  const kestrune::HardwareInventory inventory = Inventory();
  for (const auto& component : inventory.components()) {
    if (component.component_type() == "Memory") {
      EXPECT_EQ(component.properties().at("total_mb"), "73728");
    }
  }
}

TEST_F(FixtureHostTest, AmdgpuCard) {
  if (!OnTree("amdgpu")) GTEST_SKIP() << "runs in its own CTest entry";
  StartServer();
  // Wait for the first sensor cycle with the companion's GPU section.
  kestrune::HardwareComponent gpu;
  // Polls the inventory every 100 ms for up to 30 s, until the GPU component shows the companion
  // (LHM) as its data source. If there are several GPUs, the last one wins.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const kestrune::HardwareInventory inventory = Inventory();
    for (const auto& component : inventory.components()) {
      if (component.component_type() == "GPU") gpu = component;
    }
    if (gpu.properties().count("data_source") && gpu.properties().at("data_source") == "LHM") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(gpu.properties().at("data_source"), "LHM");
  // rfind with position 0 is a prefix test, so the model only has to begin with this text.
  EXPECT_EQ(gpu.model().rfind("AMD Navi 22 [", 0), 0u) << gpu.model();
  EXPECT_EQ(gpu.properties().at("vram_type"), "GDDR6");
  EXPECT_EQ(gpu.properties().at("bus_width"), "256");
  EXPECT_EQ(gpu.properties().at("pcie_generation"), "4");
  EXPECT_EQ(gpu.properties().at("pcie_lanes"), "16");
  EXPECT_EQ(gpu.properties().at("driver_version"), "Advanced Micro Devices, Inc. amdgpu 6.1.0-13-amd64");
  EXPECT_EQ(gpu.properties().at("driver_installed"), "true");
}

}  // namespace
}  // namespace kestrune::service
