// The telemetry service of the running service, from a gRPC client on the
// generated stubs: the service runs in the foreground under
// `kestrune-sc run`, listens on loopback only, answers every method with
// this machine's data, and stops cleanly on SIGINT with a stream open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/statvfs.h>

#include "Core/platform/storage/block_device.h"
#include "Core/platform/firmware/dmi.h"
#include "Core/platform/sensors/hwmon.h"
#include "Core/platform/net/network_interfaces.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/sensors/thermal_zone.h"
#include "hardware_service.grpc.pb.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/service_runner.h"
#include "Core/platform/cpu/cpu_info.h"
#include "Core/platform/cpu/cpuid.h"
#include "Core/platform/gpu/drm_card.h"
#include "Core/platform/firmware/smbios_table.h"
#include "Core/platform/process/child_process.h"
#include "Core/platform/base/elevation.h"
#include "tests/e2e/http_client.h"
#include "tests/support/expected_memory_total.h"
#include "tests/support/temp_dir.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

std::unique_ptr<kestrune::HardwareMonitorService::Stub> Connect() {
  grpc::ChannelArguments args;
  args.SetInt("grpc.enable_http_proxy", 0);
  return kestrune::HardwareMonitorService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:50051", grpc::InsecureChannelCredentials(), args));
}

// A context whose call gives up after `limit`.
std::unique_ptr<grpc::ClientContext> Context(seconds limit = seconds(10)) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + limit);
  return context;
}

// Whether this processor describes its caches through CPUID: leaf 4 on
// Intel, the extended cache leaf on AMD.
bool CpuReportsCaches() {
  const auto& cpuid = kestrune::platform::SystemCpuid();
  const std::string vendor = kestrune::platform::CpuidVendor(cpuid);
  if (vendor == "GenuineIntel") return cpuid.Query(0, 0).eax >= 4 && (cpuid.Query(4, 0).eax & 0x1F) != 0;
  if (vendor == "AuthenticAMD") return cpuid.Query(0x80000000, 0).eax >= 0x80000005;
  return false;
}

// The value of a "Name:  value" line of a /proc file (the first one).
std::string ProcField(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      const auto value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// Distinct (package, core) pairs of the online CPUs.
std::size_t PhysicalCores() {
  std::set<std::pair<std::string, std::string>> cores;
  std::ifstream in("/proc/cpuinfo");
  std::string line, package;
  while (std::getline(in, line)) {
    if (line.rfind("physical id", 0) == 0) package = line.substr(line.find(':') + 1);
    if (line.rfind("core id", 0) == 0) cores.emplace(package, line.substr(line.find(':') + 1));
  }
  return cores.empty() ? static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)) : cores.size();
}

// A board that gives no readings: no hwmon chip (the companion's source of
// voltages, fans and board temperatures) and no ACPI zone (the fall-back's
// source). Virtual machines and CI look like this.
bool BoardHasNoSensors() {
  if (!kestrune::platform::HwmonReader().Scan().empty()) return false;
  for (const auto& zone : kestrune::platform::ThermalZoneReader().Scan()) {
    if (zone.type == "acpitz") return false;
  }
  return true;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The "Storage" component of C:, against this machine's own mount table,
// sysfs files and statvfs. Skipped where "/" is not on one block device.
void ExpectRootStorageComponent(const kestrune::HardwareInventory& inventory) {
  const std::string name = RootDiskName();
  if (name.empty()) return;
  const kestrune::platform::HostRoot host;
  const std::string path = kestrune::platform::ResolveHostPath(host, "/sys/block/" + name).value_or("");
  const auto rotational = kestrune::platform::ReadIntegerAttribute(host.Path("/sys/block/" + name + "/queue/rotational"));
  const bool nvme = name.rfind("nvme", 0) == 0;
  const bool usb = path.find("/usb") != std::string::npos;
  const std::string interface = nvme ? "NVMe" : usb ? "USB" : "SATA";
  const std::string type = nvme ? "NVMe" : (rotational && *rotational == 0) ? "SSD" : usb ? "External" : "HDD";
  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  const std::uint64_t total_gb = (static_cast<std::uint64_t>(root.f_blocks) * root.f_frsize) >> 30;

  int found = 0;
  for (const auto& component : inventory.components()) {
    if (component.component_type() != "Storage" || component.properties().at("drive_letter") != "C:") continue;
    ++found;
    const auto& props = component.properties();
    EXPECT_EQ(props.at("total_gb"), std::to_string(total_gb));
    EXPECT_EQ(props.at("type"), type);
    EXPECT_EQ(props.at("interface"), interface);
    const std::string model = kestrune::platform::LinuxDriveModel(name, host);
    // The probe's model, smartctl's once SMART is merged, or the drive
    // letter when both are empty.
    if (model.empty() && name.rfind("vd", 0) == 0) {
      EXPECT_EQ(component.model(), "C:");
    } else {
      EXPECT_FALSE(component.model().empty());
    }
  }
  EXPECT_EQ(found, 1);
}

TEST(TelemetryClientE2eTest, ForegroundServiceAnswersEveryMethodAndStopsOnSigint) {
  ServiceRunnerOptions options;
  options.extra_config = "LOG_LEVEL_SENSORS=DEBUG\n";
  ServiceRunner runner(options);
  const pid_t pid = runner.StartForeground();
  ASSERT_TRUE(runner.WaitForLog("grpc_server", "gRPC server listening on 127.0.0.1:50051",
                                seconds(30)))
      << runner.ReadLog("grpc_server");
  ASSERT_GT(runner.WaitForHttp(seconds(30)), 0);
  EXPECT_EQ(runner.ServicePid(), pid) << "kestrune-sc run keeps its pid";

  // Loopback only: gRPC puts the IPv4 address on a dual-stack socket, so
  // the listener may be in /proc/net/tcp6 as ::ffff:127.0.0.1; no wildcard
  // listener in either table.
  const auto listeners = ListeningSockets();
  EXPECT_EQ(listeners.count("127.0.0.1:50051"), 1u);
  EXPECT_EQ(listeners.count("0.0.0.0:50051"), 0u);
  EXPECT_EQ(listeners.count("[::]:50051"), 0u);
  EXPECT_EQ(RawIpv4Listeners().count("00000000:C383"), 0u);

  // The companion link.
  EXPECT_TRUE(runner.WaitForLog(
      "sensors", "[LHM] LHM initialization completed; sensors now available", seconds(20)));
  EXPECT_TRUE(runner.WaitForLog("sensors", "[LHM CALL #", seconds(20)));

  auto stub = Connect();
  {
    kestrune::HealthCheckResponse first, second;
    ASSERT_TRUE(stub->HealthCheck(Context().get(), {}, &first).ok());
    std::this_thread::sleep_for(milliseconds(1100));
    ASSERT_TRUE(stub->HealthCheck(Context().get(), {}, &second).ok());
    EXPECT_EQ(first.status(), kestrune::HealthCheckResponse::SERVING);
    EXPECT_EQ(first.version(), "1.0.0");
    EXPECT_GE(second.uptime_seconds(), first.uptime_seconds() + 1);
  }

  const std::size_t cores = PhysicalCores();
  // MemTotal, or the installed total when the firmware lists modules.
  const std::uint64_t total_mb = kestrune::testing::ExpectedMemoryTotalMb().value_or(0);
  const bool has_modules = !kestrune::platform::ReadSmbiosTable(kestrune::platform::HostRoot())
                                .table.MemoryDeviceRecords()
                                .empty();
  const bool has_gpu_cards = !kestrune::platform::DrmReader().Scan().empty();
  const bool board_without_sensors = BoardHasNoSensors();
  // "Family <f> Model <m> Stepping <s>" of the first cpuinfo block.
  const auto block = kestrune::platform::CpuInfoReader().ReadFirstBlock();
  ASSERT_TRUE(block && block->family && block->model && block->stepping);
  const std::string signature = "Family " + std::to_string(*block->family) + " Model " +
                                std::to_string(*block->model) + " Stepping " +
                                std::to_string(*block->stepping);
  {
    kestrune::GetHardwareInventoryResponse response;
    ASSERT_TRUE(stub->GetHardwareInventory(Context().get(), {}, &response).ok());
    std::vector<std::string> types;
    for (const auto& component : response.current_inventory().components()) {
      if (types.empty() || types.back() != component.component_type()) {
        types.push_back(component.component_type());
      }
    }
    std::erase(types, "Storage");
    EXPECT_EQ(types, (std::vector<std::string>{"CPU", "GPU", "Memory", "Motherboard"}));
    for (const auto& component : response.current_inventory().components()) {
      const auto& props = component.properties();
      if (component.component_type() == "CPU") {
        EXPECT_EQ(props.at("cores"), std::to_string(cores));
        EXPECT_EQ(props.at("threads"), std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)));
        EXPECT_EQ(props.at("sensor_count"), std::to_string(cores * 3 + 4));
        EXPECT_EQ(props.at("stepping"), signature);
        EXPECT_FALSE(props.at("socket_designation").empty());
        EXPECT_FALSE(props.at("manufacturing_process").empty());
        if (CpuReportsCaches()) {
          for (const char* cache : {"l1Cache", "l2Cache", "l3Cache"}) EXPECT_NE(props.at(cache), "N/A") << cache;
        }
      } else if (component.component_type() == "GPU" && !has_gpu_cards) {
        EXPECT_EQ(component.model(), "GPU Not Detected");
        EXPECT_EQ(props.at("driver_installed"), "false");
        EXPECT_EQ(props.at("driver_status"), "No GPU detected by LibreHardwareMonitor");
        EXPECT_EQ(props.at("data_source"), "Unknown");
      } else if (component.component_type() == "Memory") {
        EXPECT_EQ(props.at("total_mb"), std::to_string(total_mb));
      } else if (component.component_type() == "Motherboard") {
        // The board record's form factor defaults to "Unknown" and nothing
        // sets it yet; "ATX" stands in only for an empty text. The identity
        // is the machine's DMI, "Unknown" without it.
        EXPECT_EQ(props.at("form_factor"), "Unknown");
        const auto dmi = kestrune::platform::DmiReader().ReadFirmware();
        const auto text = [](const std::optional<std::string>& value) {
          return value && !value->empty() ? *value : std::string("Unknown");
        };
        EXPECT_EQ(component.manufacturer(), text(dmi.board_vendor));
        EXPECT_EQ(component.model(), text(dmi.board_name));
        EXPECT_EQ(props.at("bios_version"), text(dmi.bios_version));
        if (board_without_sensors) {
          for (const char* count : {"voltage_sensor_count", "temperature_sensor_count", "fan_sensor_count"}) {
            EXPECT_EQ(props.at(count), "0") << count;
          }
        }
      }
    }
    ExpectRootStorageComponent(response.current_inventory());
    // The identity is queried once per process, over several requests.
    for (int i = 0; i < 2; ++i) {
      kestrune::GetHardwareInventoryResponse again;
      ASSERT_TRUE(stub->GetHardwareInventory(Context().get(), {}, &again).ok());
    }
    const std::string sensors_log = runner.ReadLog("sensors");
    const std::string once = "Initializing WMI motherboard cache (one-time query)...";
    const auto first_at = sensors_log.find(once);
    EXPECT_NE(first_at, std::string::npos);
    EXPECT_EQ(sensors_log.find(once, first_at + 1), std::string::npos);
    EXPECT_NE(sensors_log.find("[HardwareMonitor] Successfully initialized network monitor"),
              std::string::npos);
  }
  {
    kestrune::GetCpuProcessesRequest request;
    kestrune::GetCpuProcessesResponse response;
    ASSERT_TRUE(stub->GetCpuProcesses(Context().get(), request, &response).ok());
    EXPECT_LE(response.processes_size(), 10);
    kestrune::GetMemoryProcessesRequest memory_request;
    kestrune::GetMemoryProcessesResponse memory_response;
    ASSERT_TRUE(stub->GetMemoryProcesses(Context().get(), memory_request, &memory_response).ok());
    EXPECT_LE(memory_response.processes_size(), 10);

    // This test process is in the full list, with its path and with its
    // working set in MiB x 1024, as it was when the service last sampled
    // it (the list refreshes every few seconds, so our own figures of the
    // last seconds are kept to compare with).
    const std::string own_path = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::uint64_t> own_rss;
    bool found = false;
    bool memory_matches = false;
    const auto deadline = std::chrono::steady_clock::now() + seconds(8);
    while (!memory_matches && std::chrono::steady_clock::now() < deadline) {
      own_rss.push_back((std::stoull(ProcField("/proc/self/status", "VmRSS")) >> 10) * 1024);
      memory_request.set_limit(5000);
      memory_response.Clear();
      ASSERT_TRUE(stub->GetMemoryProcesses(Context().get(), memory_request, &memory_response).ok());
      for (const auto& process : memory_response.processes()) {
        if (process.pid() != static_cast<std::uint32_t>(::getpid())) continue;
        found = true;
        EXPECT_EQ(process.executable_path(), own_path);
        for (const std::uint64_t rss : own_rss) {
          memory_matches |= std::llabs(static_cast<long long>(process.memory_mb()) -
                                       static_cast<long long>(rss)) <= 2 * 1024;
        }
      }
      if (!memory_matches) std::this_thread::sleep_for(milliseconds(250));
    }
    EXPECT_TRUE(memory_matches) << "no working set of ours within 2 MiB of the listed one";
    EXPECT_TRUE(found);
  }
  {
    kestrune::GetGpuProcessesResponse gpu;
    kestrune::GetDiskProcessesResponse disk;
    kestrune::GetNetworkProcessesResponse network;
    ASSERT_TRUE(stub->GetGpuProcesses(Context().get(), {}, &gpu).ok());
    ASSERT_TRUE(stub->GetDiskProcesses(Context().get(), {}, &disk).ok());
    ASSERT_TRUE(stub->GetNetworkProcesses(Context().get(), {}, &network).ok());
    for (const std::uint64_t stamp : {gpu.timestamp_ms(), disk.timestamp_ms(), network.timestamp_ms()}) {
      EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(NowMs()), 5000);
    }
  }
  {
    kestrune::SetActiveViewRequest request;
    kestrune::SetActiveViewResponse response;
    request.set_view("cpu");
    ASSERT_TRUE(stub->SetActiveView(Context().get(), request, &response).ok());
    EXPECT_TRUE(response.success());
    EXPECT_EQ(response.message(), "View set to: cpu");
    request.set_view("Disk");
    ASSERT_TRUE(stub->SetActiveView(Context().get(), request, &response).ok());
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.message(), "Unknown view: Disk");
  }
  {
    // The analysis engine's decision records: none yet, and no error.
    kestrune::ListDecisionRecordsRequest request;
    kestrune::ListDecisionRecordsResponse response;
    const grpc::Status status = stub->GetDecisionRecords(Context().get(), request, &response);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(response.early_warnings_size(), 0);
    EXPECT_EQ(response.alarms_size(), 0);
  }
  {
    kestrune::StreamTelemetryRequest request;
    request.set_interval_ms(200);
    auto context = Context(seconds(20));
    auto reader = stub->StreamTelemetry(context.get(), request);
    kestrune::TelemetrySnapshot snapshot;
    std::vector<std::string> adapter_names;
    for (const auto& entry : kestrune::platform::NetworkInterfaceReader().List().value_or(
             std::vector<kestrune::platform::NetworkInterface>{})) {
      if (entry.row.type != kestrune::platform::kIfTypeLoopback && entry.row.type != kestrune::platform::kIfTypeTunnel) {
        adapter_names.push_back(entry.name);
      }
    }
    // The stream stamps its snapshots in whole seconds: over 2.4 s of
    // 200-ms snapshots the stamps never go back and do move on.
    std::int64_t first = -1;
    std::int64_t last = -1;
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(reader->Read(&snapshot));
      const std::int64_t stamp = snapshot.timestamp().seconds() * 1000000000LL +
                                 snapshot.timestamp().nanos();
      EXPECT_GE(stamp, last);
      if (first < 0) first = stamp;
      last = stamp;
      EXPECT_GE(snapshot.cpu().utilization_percent(), 0.0);
      EXPECT_LE(snapshot.cpu().utilization_percent(), 100.0);
      EXPECT_EQ(static_cast<std::size_t>(snapshot.cpu().core_usages_size()), cores);
      EXPECT_EQ(snapshot.ram().total_mb(), total_mb);
      EXPECT_NE(snapshot.cpu().c_states(), "Unknown");
      EXPECT_NE(snapshot.cpu().p_states(), "Unknown");
      EXPECT_NE(snapshot.cpu().turbo_boost_status(), "Unknown");
      if (!has_modules) {
        EXPECT_EQ(snapshot.ram().memory_type(), "Unknown");
        EXPECT_EQ(snapshot.ram().modules_size(), 0);
      }
      if (!has_gpu_cards) {
        ASSERT_GE(snapshot.gpus_size(), 1);
        EXPECT_EQ(snapshot.gpus(0).device_id(), "GPU Not Detected");
        EXPECT_EQ(snapshot.data_sources().at("GPU"), "Unknown");
      }
      EXPECT_EQ(snapshot.data_sources().at("CPU"), "LHM");
      EXPECT_EQ(snapshot.data_sources().at("Memory"), "PDH");
      for (const char* source : {"CPU", "GPU", "Memory", "Motherboard"}) {
        EXPECT_EQ(snapshot.data_sources().count(source), 1u) << source;
      }
      if (board_without_sensors) {
        // No reading at all: the board record says so with -1 and the
        // fall-back's source.
        EXPECT_EQ(snapshot.data_sources().at("Motherboard"), "PDH");
        EXPECT_EQ(snapshot.motherboard().chipset_temperature_celsius(), -1.0);
        EXPECT_EQ(snapshot.motherboard().pch_temperature_celsius(), -1.0);
        EXPECT_EQ(snapshot.motherboard().system_temperature_celsius(), -1.0);
        EXPECT_EQ(snapshot.motherboard().voltage_sensors_size(), 0);
      }
      // The machine's adapters, but loopback and tunnels, in index order.
      std::vector<std::string> names;
      for (const auto& adapter : snapshot.network_adapters()) names.push_back(adapter.adapter_name());
      EXPECT_EQ(names, adapter_names);
      if (!adapter_names.empty()) {
        EXPECT_EQ(snapshot.data_sources().at("Network"), "Windows Network APIs");
      }
    }
    EXPECT_GT(last, first);
    context->TryCancel();
    while (reader->Read(&snapshot)) {
    }
    reader->Finish();
    EXPECT_TRUE(runner.WaitForLog("grpc_server", "[StreamTelemetry] Stream #1 ended after",
                                  seconds(10)));
  }

  // A stream that would never send again; SIGINT is the STOP control.
  const pid_t companion = [&] {
    const auto companions = ServiceRunner::CompanionsOf(pid);
    return companions.empty() ? 0 : companions.front();
  }();
  EXPECT_GT(companion, 0);
  kestrune::StreamTelemetryRequest endless;
  endless.set_interval_ms(4294967295u);
  grpc::ClientContext stream_context;
  auto reader = stub->StreamTelemetry(&stream_context, endless);
  kestrune::TelemetrySnapshot first;
  ASSERT_TRUE(reader->Read(&first));
  ::kill(pid, SIGINT);
  // Within 10 s the service has stopped and every thread is exiting.
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(10)), 0);
  kestrune::TelemetrySnapshot more;
  while (reader->Read(&more)) {
  }
  EXPECT_TRUE(reader->Finish().ok());
  // The companion was told to shut down and ended on its own (a killed one
  // leaves its socket behind).
  EXPECT_NE(::kill(companion, 0), 0);
  EXPECT_FALSE(fs::exists(runner.Product() / "pipes" / "KestruneLHMService"));
  EXPECT_EQ(CountLines(runner.ReadLog("service_main"), "StopServices completed."), 1);
  EXPECT_THAT(runner.ReadLog("service_main"), ::testing::Not(HasSubstr("[LHM] Not available")));
}

// The network rows of a paced sender and its listener, through the HTTP
// route and the gRPC method. Per-process bytes are read only as root.
TEST(TelemetryClientE2eTest, NetworkRowsCarryAPacedSendersBytes) {
  if (!kestrune::platform::IsElevated()) GTEST_SKIP() << "needs root for per-process bytes";
  constexpr std::uint64_t kPace = 4 * 1024 * 1024;  // bytes per second
  constexpr int kSeconds = 10;
  constexpr std::uint64_t kWritten = kPace / 50 * 50 * kSeconds;
  constexpr double kPaceMegabits = static_cast<double>(kPace) / 125'000.0;
  ServiceRunnerOptions options;
  options.extra_config = "PROCESS_POLL_MS=250\n";
  ServiceRunner runner(options);
  ASSERT_EQ(runner.RunFromShell().exit_code, 0);
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);

  const fs::path load_child = kestrune::testing::BinaryDir() / "bin" / "kestrune_process_load_child";
  const kestrune::testing::TempDir folder("kestrune-e2e-paced");
  std::vector<kestrune::platform::ChildProcess> children;
  const auto start = [&](std::vector<std::string> args) {
    args.insert(args.begin(), load_child.string());
    kestrune::platform::ChildProcess child;
    EXPECT_EQ(kestrune::platform::ChildProcess::Spawn(
                  {load_child, args, {}, fs::temp_directory_path()}, child),
              0);
    children.push_back(std::move(child));
    return children.back().pid();
  };
  // The row of `pid` in the network route, if listed.
  const auto network_row = [&](pid_t pid) -> std::optional<Json::Value> {
    const auto answer = HttpRequest(port, "GET", "/api/processes/network?limit=500");
    if (!answer || answer->status != 200) return std::nullopt;
    const auto rows = ParseJson(answer->body);
    if (!rows) return std::nullopt;
    for (const auto& row : (*rows)["processes"]) {
      if (row["pid"].asLargestUInt() == static_cast<std::uint64_t>(pid)) return row;
    }
    return std::nullopt;
  };
  const auto total = [](const Json::Value& row, const char* name) {
    return std::strtoull(row[name].asString().c_str(), nullptr, 10);  // uint64 is a JSON string
  };
  const auto poll_until = [](seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return true;
  };

  const pid_t listener = start({"listen", (folder / "port").string()});
  std::optional<Json::Value> listen_row;
  ASSERT_TRUE(poll_until(seconds(20), [&] {
    listen_row = network_row(listener);
    return listen_row && fs::exists(folder / "port");
  }));
  EXPECT_GE((*listen_row)["connectionsCount"].asUInt(), 1u);
  EXPECT_EQ((*listen_row)["networkSendMbps"].asDouble(), 0.0);
  EXPECT_EQ((*listen_row)["networkRecvMbps"].asDouble(), 0.0);

  const std::string port_text = kestrune::testing::ReadFile(folder / "port");
  const auto started = std::chrono::steady_clock::now();
  const pid_t sender = start({"send", port_text.substr(0, port_text.find('\n')),
                              std::to_string(kPace), std::to_string(kSeconds)});
  std::vector<double> rates;
  bool seen_by_grpc = false;
  auto stub = Connect();
  while (std::chrono::steady_clock::now() < started + seconds(kSeconds - 1)) {
    if (const auto row = network_row(sender);
        row && std::chrono::steady_clock::now() > started + seconds(2)) {
      rates.push_back((*row)["networkSendMbps"].asDouble());
      EXPECT_GE((*row)["connectionsCount"].asUInt(), 1u);
    }
    if (!seen_by_grpc) {
      kestrune::GetNetworkProcessesRequest request;
      request.set_limit(500);
      kestrune::GetNetworkProcessesResponse response;
      if (stub->GetNetworkProcesses(Context().get(), request, &response).ok()) {
        for (const auto& process : response.processes()) {
          seen_by_grpc |= process.pid() == static_cast<std::uint32_t>(sender) &&
                          process.network_send_mbps() > 0;
        }
      }
    }
    std::this_thread::sleep_for(milliseconds(250));
  }
  ASSERT_FALSE(rates.empty());
  std::sort(rates.begin(), rates.end());
  EXPECT_NEAR(rates[rates.size() / 2], kPaceMegabits, 0.25 * kPaceMegabits);
  EXPECT_TRUE(seen_by_grpc);

  // While the sender still holds its connection, the totals are exactly
  // what was written (the listener may count the sender's FIN as a byte).
  std::optional<Json::Value> sender_row;
  EXPECT_TRUE(poll_until(seconds(10), [&] {
    if (auto row = network_row(sender)) sender_row = row;
    listen_row = network_row(listener);
    return sender_row && listen_row && total(*sender_row, "networkTotalSendBytes") == kWritten &&
           total(*listen_row, "networkTotalRecvBytes") >= kWritten;
  }));
  ASSERT_TRUE(sender_row && listen_row)
      << "sender " << (sender_row ? sender_row->toStyledString() : "not listed") << " listener "
      << (listen_row ? listen_row->toStyledString() : "not listed") << " after "
      << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count()
      << " ms";
  EXPECT_EQ(total(*sender_row, "networkTotalSendBytes"), kWritten);
  EXPECT_GE(total(*listen_row, "networkTotalRecvBytes"), kWritten);
  EXPECT_LE(total(*listen_row, "networkTotalRecvBytes"), kWritten + 1);

  for (auto& child : children) {
    child.Kill();
    child.WaitForExit(seconds(5));
  }
  const pid_t pid = runner.ServicePid();
  runner.Sc({"stop", ServiceRunner::kServiceName});
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(15)), 0);
}

}  // namespace
}  // namespace kestrune::e2e
