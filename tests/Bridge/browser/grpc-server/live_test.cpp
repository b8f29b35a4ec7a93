// The telemetry service over the real hardware facade of this machine, with
// a real loopback channel and the real clock.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/firmware/dmi.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/counters/meminfo.h"
#include "Core/shared-utils/config_manager.h"
#include "hardware_service.grpc.pb.h"
#include "tests/Bridge/browser/grpc-server/log_capture.h"
#include "tests/support/expected_memory_total.h"
#include "tests/support/temp_dir.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

void UsePollSettings(std::uint32_t hardware_ms) {
  const std::filesystem::path folder = std::filesystem::path(std::getenv("ProgramData")) / "Kestrune" / "config";
  kestrune::testing::WriteFile(folder / "kestrune.conf",
                               "HARDWARE_POLL_MS=" + std::to_string(hardware_ms) + "\n");
  auto& config = Kestrune::ConfigManager::Instance();
  config.Initialize(folder);
  config.Reload();
}

int PhysicalCores() {
  const auto topology = platform::CpuTopologyReader().Read();
  return topology.physical_core_count > 0 ? topology.physical_core_count
                                          : platform::EstimatedCoreCount(topology.online_count);
}

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The resident set of `pid` in MiB.
double WorkingSetMiB(pid_t pid) {
  const auto status =
      platform::ReadTextFile("/proc/" + std::to_string(pid) + "/status", 1 << 16).value_or("");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
}

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UsePollSettings(1000);
    server_ = std::make_unique<GrpcServer>();
    ASSERT_TRUE(server_->Start("127.0.0.1:0"));
    grpc::ChannelArguments args;
    args.SetInt("grpc.enable_http_proxy", 0);
    stub_ = kestrune::HardwareMonitorService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server_->SelectedPort()), grpc::InsecureChannelCredentials(), args));
  }
  void TearDown() override { server_.reset(); }

  testing::GrpcLogCapture logs_;
  std::unique_ptr<GrpcServer> server_;
  std::unique_ptr<kestrune::HardwareMonitorService::Stub> stub_;
};

TEST_F(LiveTest, HealthAndInventoryOfThisMachine) {
  {
    grpc::ClientContext ctx;
    HealthCheckResponse health;
    ASSERT_TRUE(stub_->HealthCheck(&ctx, HealthCheckRequest(), &health).ok());
    EXPECT_EQ(health.status(), HealthCheckResponse::SERVING);
    EXPECT_EQ(health.version(), "1.0.0");
  }
  grpc::ClientContext ctx;
  GetHardwareInventoryResponse response;
  ASSERT_TRUE(stub_->GetHardwareInventory(&ctx, GetHardwareInventoryRequest(), &response).ok());
  const auto& components = response.current_inventory().components();
  ASSERT_GE(components.size(), 3);
  EXPECT_EQ(components[0].component_type(), "CPU");
  EXPECT_EQ(components[components.size() - 1].component_type(), "Motherboard");
  std::vector<std::string> middle;
  for (int i = 1; i + 1 < components.size(); ++i) middle.push_back(components[i].component_type());
  EXPECT_EQ(std::count(middle.begin(), middle.end(), "Memory"), 1);

  const auto& cpu = components[0].properties();
  const int cores = PhysicalCores();
  EXPECT_EQ(cpu.at("cores"), std::to_string(cores));
  EXPECT_EQ(cpu.at("threads"), std::to_string(platform::CpuTopologyReader().Read().online_count));
  EXPECT_EQ(cpu.at("sensor_count"), std::to_string(cores * 3 + 4));

  const auto memory = std::find_if(components.begin(), components.end(),
                                   [](const auto& c) { return c.component_type() == "Memory"; });
  // MemTotal, or the installed total when the firmware lists modules.
  const auto total_mb = kestrune::testing::ExpectedMemoryTotalMb();
  ASSERT_TRUE(total_mb.has_value());
  EXPECT_EQ(memory->properties().at("total_mb"), std::to_string(*total_mb));

  // The board identity of this machine's DMI texts, "Unknown" where it has
  // none; the form factor is never filled, so its "ATX" fall-back for an
  // empty text does not apply.
  const auto& board = components[components.size() - 1];
  const auto dmi = platform::DmiReader().ReadFirmware();
  const auto text = [](const std::optional<std::string>& value) {
    return value && !value->empty() ? *value : std::string("Unknown");
  };
  EXPECT_EQ(board.manufacturer(), text(dmi.board_vendor));
  EXPECT_EQ(board.model(), text(dmi.board_name));
  EXPECT_EQ(board.properties().at("form_factor"), "Unknown");
  EXPECT_EQ(board.properties().at("bios_version"), text(dmi.bios_version));
}

// A child that sleeps, so its memory stays put while it is listed.
class SleepingChild {
 public:
  SleepingChild() {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~SleepingChild() {
    if (pid_ <= 0) return;  // kill(0) would end our whole process group
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

TEST_F(LiveTest, ProcessListsHoldARunningProcess) {
  SleepingChild child;
  const std::uint32_t child_pid = static_cast<std::uint32_t>(child.pid());
  {
    grpc::ClientContext ctx;
    GetCpuProcessesResponse cpu;
    ASSERT_TRUE(stub_->GetCpuProcesses(&ctx, GetCpuProcessesRequest(), &cpu).ok());
    EXPECT_LE(cpu.processes_size(), 10);
    grpc::ClientContext ctx2;
    GetMemoryProcessesResponse memory;
    ASSERT_TRUE(stub_->GetMemoryProcesses(&ctx2, GetMemoryProcessesRequest(), &memory).ok());
    EXPECT_LE(memory.processes_size(), 10);
  }

  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    grpc::ClientContext ctx;
    GetMemoryProcessesRequest request;
    request.set_limit(5000);
    GetMemoryProcessesResponse response;
    ASSERT_TRUE(stub_->GetMemoryProcesses(&ctx, request, &response).ok());
    for (const auto& p : response.processes()) {
      if (p.pid() != child_pid) continue;
      found = true;
      EXPECT_EQ(p.executable_path(), std::filesystem::canonical("/bin/sleep").string());
      EXPECT_NEAR(static_cast<double>(p.memory_mb()) / 1024.0, WorkingSetMiB(child.pid()), 2.0);
    }
    if (!found) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(found) << "pid " << child_pid << " not listed";

  grpc::ClientContext gpu_ctx, disk_ctx, net_ctx;
  GetGpuProcessesResponse gpu;
  GetDiskProcessesResponse disk;
  GetNetworkProcessesResponse net;
  ASSERT_TRUE(stub_->GetGpuProcesses(&gpu_ctx, GetGpuProcessesRequest(), &gpu).ok());
  ASSERT_TRUE(stub_->GetDiskProcesses(&disk_ctx, GetDiskProcessesRequest(), &disk).ok());
  ASSERT_TRUE(stub_->GetNetworkProcesses(&net_ctx, GetNetworkProcessesRequest(), &net).ok());
  for (const std::uint64_t stamp : {gpu.timestamp_ms(), disk.timestamp_ms(), net.timestamp_ms()}) {
    EXPECT_LT(NowMs() - stamp, 5000u);
  }
}

TEST_F(LiveTest, ViewsAndAStreamOfRealSnapshots) {
  {
    grpc::ClientContext ctx;
    SetActiveViewRequest request;
    request.set_view("cpu");
    SetActiveViewResponse response;
    ASSERT_TRUE(stub_->SetActiveView(&ctx, request, &response).ok());
    EXPECT_TRUE(response.success());
    EXPECT_EQ(response.message(), "View set to: cpu");
  }
  grpc::ClientContext ctx;
  StreamTelemetryRequest request;
  request.set_interval_ms(200);
  auto stream = stub_->StreamTelemetry(&ctx, request);
  const auto total_mb = kestrune::testing::ExpectedMemoryTotalMb();
  ASSERT_TRUE(total_mb.has_value());
  std::int64_t previous = 0;
  TelemetrySnapshot snapshot;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stream->Read(&snapshot));
    const std::int64_t stamp = snapshot.timestamp().seconds() * 1000 + snapshot.timestamp().nanos() / 1000000;
    EXPECT_GE(stamp, previous);
    previous = stamp;
    EXPECT_GE(snapshot.cpu().utilization_percent(), 0.0);
    EXPECT_LE(snapshot.cpu().utilization_percent(), 100.0);
    EXPECT_EQ(snapshot.cpu().core_usages_size(), PhysicalCores());
    EXPECT_EQ(snapshot.ram().total_mb(), *total_mb);
    for (const char* key : {"CPU", "GPU", "Memory", "Motherboard"}) {
      EXPECT_EQ(snapshot.data_sources().count(key), 1u) << key;
    }
  }
  ctx.TryCancel();
  while (stream->Read(&snapshot)) {
  }
  stream->Finish();
  EXPECT_TRUE(logs_.WaitFor("[StreamTelemetry] Stream #"));
  EXPECT_TRUE(logs_.WaitFor(" ended after "));
}

// The first `count` distinct published timestamps (ms), polled for at most
// `limit`.
std::vector<std::int64_t> PublishedStamps(GrpcServer& server, std::size_t count,
                                          std::chrono::milliseconds limit) {
  std::vector<std::int64_t> stamps;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (stamps.size() < count && std::chrono::steady_clock::now() < end) {
    const TelemetrySnapshot s = server.GetCurrentSensors();
    const std::int64_t stamp = s.timestamp().seconds() * 1000 + s.timestamp().nanos() / 1000000;
    if (stamps.empty() || stamps.back() != stamp) stamps.push_back(stamp);
    std::this_thread::sleep_for(10ms);
  }
  return stamps;
}

// A cycle starts `target` ms after the one before it at the earliest: what
// the machine adds (a late wake-up, a collection longer than the target, a
// process refresh that waits for the one before, which the cycle does not
// count) only makes it later. So no interval from `settled` on may be
// shorter, and on a busy machine only some come out at the target itself:
// the shortest of them must.
void ExpectCadence(const std::vector<std::int64_t>& stamps, std::size_t settled,
                   std::int64_t target) {
  ASSERT_GE(stamps.size(), settled + 2) << ::testing::PrintToString(stamps);
  std::int64_t shortest = 0;
  for (std::size_t i = settled; i < stamps.size(); ++i) {
    const std::int64_t interval = stamps[i] - stamps[i - 1];
    // A stamp is taken just after the cycle's start; a thread that waits
    // for the processor between the two stamps late, which shortens the
    // next interval by as much.
    EXPECT_GE(interval, target - 100) << i << " " << ::testing::PrintToString(stamps);
    if (shortest == 0 || interval < shortest) shortest = interval;
  }
  EXPECT_LE(shortest, target + 200) << ::testing::PrintToString(stamps);
}

TEST_F(LiveTest, CollectorCadenceFollowsTheView) {
  // Let the first publication happen, then watch the dashboard cadence.
  ASSERT_TRUE(logs_.WaitFor("[BACKGROUND] Collection completed in"));
  ExpectCadence(PublishedStamps(*server_, 5, 30s), 2, 2450);

  server_->SetActiveView("cpu");
  // The change reaches the sleep of the first cycle that ends after it.
  ExpectCadence(PublishedStamps(*server_, 7, 30s), 3, 950);
}

// The database's alert capture over the facade that the service hands it,
// as the running service wires it, and after that service has gone.
TEST(AlertCaptureLiveTest, StoresRunningProcessesAndForgetsAGoneFacade) {
  auto& db = Kestrune::Database::DbOperationsHandler::GetInstance();
  const kestrune::testing::TempDir dir("kestrune-capture");
  ASSERT_TRUE(db.Initialize((dir.path() / "kestrune.db").string()).success);
  ASSERT_TRUE(Kestrune::Database::DatabaseSchema::CreateAllTables());

  auto service = std::make_unique<HardwareMonitorServiceImpl>();
  ASSERT_TRUE(service->Initialize());
  const auto result = db.CaptureProcessesForAlert("A1");
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_GT(result.rows_affected, 0);
  Kestrune::Database::DbOperationsHandler::Rows rows;
  ASSERT_TRUE(db.QueryRows("SELECT process_name, command_line FROM alert_processes "
                           "WHERE alert_id = 'A1'",
                           rows)
                  .success);
  EXPECT_EQ(static_cast<std::int32_t>(rows.size()), result.rows_affected);
  for (const auto& row : rows) {
    EXPECT_FALSE(row[0].empty());
    EXPECT_EQ(row[1], "<aggregated>");
  }

  service.reset();
  const auto after = db.CaptureProcessesForAlert("A2");
  EXPECT_FALSE(after.success);
  EXPECT_EQ(after.message, "Hardware monitor not available");
  db.Shutdown();
}

}  // namespace
}  // namespace kestrune::service
