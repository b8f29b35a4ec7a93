// The gRPC methods of kestrune.HardwareMonitorService and the inventory
// hand-off to the database.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "Bridge/browser/grpc-server/data_source_to_string.h"
#include "Bridge/browser/grpc-server/decision_record_to_proto.h"
#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Bridge/browser/grpc-server/grpc_log.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/process_info_to_proto.h"
#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Bridge/browser/grpc-server/view_names.h"
#include "Core/che/che_engine.h"
#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/gpu_info.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/memory_info.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/hardware-monitoring/network_adapter_info.h"
#include "Core/hardware-monitoring/process-monitoring/view_ids.h"
#include "Core/shared-utils/config_manager.h"

namespace kestrune::service {
namespace {

using std::chrono::milliseconds;

// A stream re-checks stop and cancellation at least this often while it
// waits for its interval.
constexpr auto kStreamWaitStep = milliseconds(100);
// Rows of a process list when the request asks for 0.
constexpr std::uint32_t kDefaultProcessLimit = 10;
// Reported unchanged by HealthCheck as the service version.
constexpr const char* kServiceVersion = "1.0.0";

// 100-ns ticks since 1970.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// Wraps a fixed message in an INTERNAL status for the process-list failure paths.
grpc::Status Internal(const char* message) {
  return grpc::Status(grpc::StatusCode::INTERNAL, message);
}

// Every error line gets the timestamp prefix before it is logged at ERROR level.
void LogError(const std::string& text) { GrpcLog(LogLevel::ERROR, TimestampPrefix() + text); }

// Substitutes the fallback text only for an empty string; whitespace-only text is kept as it is.
std::string OrFallback(const std::string& text, const char* fallback) {
  return text.empty() ? fallback : text;
}

}  // namespace

// Wall-clock milliseconds since the epoch, via 100-ns ticks, e.g. 15,000,000 ticks (1.5 s) give
// 1500.
std::uint64_t HardwareMonitorServiceImpl::WallMillis() const {
  const std::int64_t ticks =
      std::chrono::duration_cast<Ticks>(clock_.WallNow().time_since_epoch()).count();
  // Integer division drops any sub-millisecond remainder.
  return static_cast<std::uint64_t>(ticks / 10'000);
}

// Sleeps until the interval has passed, in slices of at most kStreamWaitStep; returns true when
// the deadline is reached and false when the service stops or the client cancels.
bool HardwareMonitorServiceImpl::WaitStreamInterval(grpc::ServerContext* context,
                                                    platform::Clock::Duration interval) {
  // The deadline is fixed once, so wakeups before it do not stretch the total wait.
  const auto deadline = clock_.SteadyNow() + interval;
  while (true) {
    const auto now = clock_.SteadyNow();
    // The deadline is checked before cancellation, so a cancel that comes in the final slice is
    // seen by the caller's loop instead of here.
    if (now >= deadline) return true;
    {
      // stop_mutex_ is held only during the wait itself, and the predicate lets a stop wake the
      // stream at once.
      std::unique_lock lock(stop_mutex_);
      // Each slice ends at the earlier of the deadline and now plus 100 ms; e.g. 250 ms waits
      // about 100, 100 and then 50.
      clock_.WaitUntil(stop_cv_, lock, std::min(deadline, now + kStreamWaitStep),
                       [this] { return !service_running_.load(); });
    }
    // Checked after every slice, so a stop or a cancel is noticed within about 100 ms.
    if (!service_running_.load() || context->IsCancelled()) return false;
  }
}

// Sends one freshly collected snapshot per interval until the service stops, the client cancels, a
// write fails or the wait is interrupted.
grpc::Status HardwareMonitorServiceImpl::StreamTelemetry(
    grpc::ServerContext* context, const StreamTelemetryRequest* request,
    grpc::ServerWriter<TelemetrySnapshot>* writer) {
  std::uint32_t interval_ms = request->interval_ms();
  // An interval of 0 in the request means the configured hardware poll period is used.
  if (interval_ms == 0) interval_ms = Kestrune::ConfigManager::Instance().GetSettings().hardwarePollMs;

  // The session logs the start and end of the stream; LogEnd runs on every exit from the loop.
  monitoring::StreamMonitor::StreamSession session(interval_ms, clock_);
  session.LogStart();
  while (service_running_.load()) {
    if (context->IsCancelled()) break;
    const TelemetrySnapshot snapshot = CollectCurrentTelemetry();
    // A failed Write means the client stream has closed, so the loop ends without sending more.
    if (!writer->Write(snapshot)) break;
    if (!WaitStreamInterval(context, milliseconds(interval_ms))) break;
  }
  session.LogEnd();
  // Every normal end, including a cancel or a failed write, is reported as OK.
  return grpc::Status::OK;
}

// Builds one inventory from fresh CPU, GPU, memory and motherboard queries plus the cached disk
// list, then adds sensor counts after starting a sensor cycle.
grpc::Status HardwareMonitorServiceImpl::GetHardwareInventory(
    grpc::ServerContext* /*context*/, const GetHardwareInventoryRequest* /*request*/,
    GetHardwareInventoryResponse* response) {
  HardwareInventory* inventory = response->mutable_current_inventory();
  StampNow(inventory->mutable_timestamp());

  const hardware::CpuInfo cpu_info = hardware_monitor_->GetCpuInfo();
  HardwareComponent* cpu = inventory->add_components();
  // The index is kept so that the CPU entry can be reached again after other components have been
  // appended.
  const int cpu_index = inventory->components_size() - 1;
  cpu->set_component_type("CPU");
  cpu->set_model(cpu_info.name);
  auto& cpu_props = *cpu->mutable_properties();
  cpu_props["cores"] = std::to_string(cpu_info.cores);
  cpu_props["threads"] = std::to_string(cpu_info.threads);
  // The {:f} format gives six decimals, e.g. 3600 becomes "3600.000000".
  cpu_props["base_frequency"] = fmt::format("{:f}", cpu_info.base_frequency);
  cpu_props["l1Cache"] = cpu_info.l1_cache;
  cpu_props["l2Cache"] = cpu_info.l2_cache;
  cpu_props["l3Cache"] = cpu_info.l3_cache;
  cpu_props["socket_designation"] = cpu_info.socket_designation;
  cpu_props["manufacturing_process"] = cpu_info.manufacturing_process;
  cpu_props["stepping"] = cpu_info.stepping;
  // die_size is added only when it is non-empty, while the other cache and stepping strings are
  // always set, even when empty.
  if (!cpu_info.die_size.empty()) cpu_props["die_size"] = cpu_info.die_size;

  const hardware::GpuInfo gpu_info = hardware_monitor_->GetGpuInfo();
  // A GPU component is added only when the GPU has a name.
  if (!gpu_info.name.empty()) {
    HardwareComponent* gpu = inventory->add_components();
    gpu->set_component_type("GPU");
    gpu->set_model(gpu_info.name);
    auto& props = *gpu->mutable_properties();
    props["memory_mb"] = std::to_string(gpu_info.vram_total_mb);
    props["vram_type"] = gpu_info.vram_type;
    props["driver_version"] = gpu_info.driver_version;
    props["pcie_generation"] = std::to_string(gpu_info.pcie_generation);
    props["pcie_lanes"] = std::to_string(gpu_info.pcie_lanes);
    props["bus_width"] = std::to_string(gpu_info.bus_width);
    props["driver_installed"] = gpu_info.driver_installed ? "true" : "false";
    props["data_source"] = DataSourceToString(gpu_info.data_source);
    if (!gpu_info.driver_status_message.empty()) props["driver_status"] = gpu_info.driver_status_message;
  }

  const hardware::MemoryInfo memory_info = hardware_monitor_->GetMemoryInfo();
  // The memory entry carries only total_mb and has no model.
  HardwareComponent* memory = inventory->add_components();
  memory->set_component_type("Memory");
  (*memory->mutable_properties())["total_mb"] = std::to_string(memory_info.total_mb);

  for (const auto& disk : GetCachedDiskInfo()) {
    HardwareComponent* storage = inventory->add_components();
    storage->set_component_type("Storage");
    // A disk without a model is listed under its drive letter.
    storage->set_model(disk.model.empty() ? disk.drive_letter : disk.model);
    storage->set_manufacturer(disk.manufacturer);
    storage->set_serial_number(disk.serial_number);
    auto& props = *storage->mutable_properties();
    props["total_gb"] = std::to_string(disk.total_gb);
    props["type"] = disk.device_type;
    props["drive_letter"] = disk.drive_letter;
    props["interface"] = disk.interface_type;
    props["firmware"] = disk.firmware_version;
  }

  const hardware::MotherboardInfo board_info = hardware_monitor_->GetMotherboardInfo();
  HardwareComponent* board = inventory->add_components();
  // Index of the motherboard entry, used later for the sensor counts.
  const int board_index = inventory->components_size() - 1;
  board->set_component_type("Motherboard");
  board->set_manufacturer(OrFallback(board_info.manufacturer, "Unknown"));
  board->set_model(OrFallback(board_info.product, "Unknown"));
  auto& board_props = *board->mutable_properties();
  board_props["bios_version"] = OrFallback(board_info.bios_version, "Unknown");
  board_props["bios_date"] = OrFallback(board_info.bios_date, "Unknown");
  board_props["socket"] = OrFallback(board_info.socket, "Unknown");
  // A missing form factor is reported as "ATX", while the other empty board strings become
  // "Unknown".
  board_props["form_factor"] = OrFallback(board_info.form_factor, "ATX");
  board_props["superio_chip"] = OrFallback(board_info.superio_chip, "Unknown");
  board_props["motherboard_serial"] = OrFallback(board_info.motherboard_serial, "Unknown");
  board_props["motherboard_part_number"] = OrFallback(board_info.motherboard_part_number, "Unknown");
  board_props["motherboard_version"] = OrFallback(board_info.motherboard_version, "Unknown");
  board_props["smbios_version"] = OrFallback(board_info.smbios_version, "Unknown");
  board_props["smbios_major_version"] = OrFallback(board_info.smbios_major_version, "Unknown");
  board_props["smbios_minor_version"] = OrFallback(board_info.smbios_minor_version, "Unknown");
  board_props["rgb_supported"] = board_info.rgb_supported ? "true" : "false";
  // The modes are joined with commas and no spaces, and the key is left out when the list is
  // empty.
  if (!board_info.rgb_available_modes.empty()) {
    std::string modes;
    for (const auto& mode : board_info.rgb_available_modes) {
      if (!modes.empty()) modes += ",";
      modes += mode;
    }
    board_props["rgb_available_modes"] = modes;
  }

  // Called only after all components are built, and before the sensor counts are written.
  hardware_monitor_->StartSensorCycle();

  try {
    (*inventory->mutable_components(cpu_index)->mutable_properties())["sensor_count"] =
        std::to_string(static_cast<std::int64_t>(cpu_info.cores) * 3 + 4);
    auto& counts = *inventory->mutable_components(board_index)->mutable_properties();
    // The counts come from the board record read earlier, not from a new query.
    counts["voltage_sensor_count"] = std::to_string(board_info.voltage_sensors.size());
    counts["temperature_sensor_count"] = std::to_string(board_info.temperature_sensors.size());
    counts["fan_sensor_count"] = std::to_string(board_info.fans.size());
  } catch (const std::exception& e) {
    // A failure here is only logged, and the inventory built so far is still returned with OK.
    LogError(std::string("[Inventory] Failed to get sensor metadata: ") + e.what());
  }
  return grpc::Status::OK;
}

grpc::Status HardwareMonitorServiceImpl::GetHistoricalTelemetry(
    grpc::ServerContext* /*context*/, const GetHistoricalTelemetryRequest* /*request*/,
    GetHistoricalTelemetryResponse* /*response*/) {
  return grpc::Status::OK;
}

grpc::Status HardwareMonitorServiceImpl::HealthCheck(grpc::ServerContext* /*context*/,
                                                     const HealthCheckRequest* /*request*/,
                                                     HealthCheckResponse* response) {
  // Always reports SERVING, whatever the state of the monitor.
  response->set_status(HealthCheckResponse::SERVING);
  response->set_version(kServiceVersion);
  // Uptime is counted on the steady clock from start_time_, in whole seconds.
  response->set_uptime_seconds(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - start_time_).count()));
  return grpc::Status::OK;
}

grpc::Status HardwareMonitorServiceImpl::SetActiveView(grpc::ServerContext* /*context*/,
                                                       const SetActiveViewRequest* request,
                                                       SetActiveViewResponse* response) {
  // An unknown view name is answered in the response body with success false, while the RPC status
  // itself stays OK.
  const auto view = ViewNumber(request->view());
  if (!view) {
    response->set_success(false);
    response->set_message("Unknown view: " + request->view());
    return grpc::Status::OK;
  }
  {
    // active_view_ is written under view_mutex_.
    std::lock_guard lock(view_mutex_);
    active_view_ = *view;
  }
  const std::string name(ViewName(*view));
  response->set_success(true);
  response->set_message("View set to: " + name);
  GrpcLog(LogLevel::DEBUG, "[SSE] Active view changed to: " + name);
  // Only the motherboard view triggers an immediate refresh.
  if (name == "motherboard") {
    try {
      TriggerMotherboardUpdate();
    } catch (...) {
      // The view is set; a refresh that cannot start is not the caller's
      // concern.
    }
  }
  return grpc::Status::OK;
}

grpc::Status HardwareMonitorServiceImpl::GetDecisionRecords(
    grpc::ServerContext* /*context*/, const ListDecisionRecordsRequest* /*request*/,
    ListDecisionRecordsResponse* response) {
  try {
    // A disabled decision pipeline yields an empty response with OK.
    Kestrune::CHE::CHEEngine& engine = GetCheEngine();
    if (!engine.IsDecisionPipelineEnabled()) return grpc::Status::OK;
    // Two copies taken one after the other: a track that moves from early
    // warning to alarm in between may show in both lists or in neither.
    for (const auto& warning : engine.GetEarlyWarnings()) {
      DecisionRecordToProto(warning, response->add_early_warnings());
    }
    for (const auto& alarm : engine.GetActiveAlarms()) {
      DecisionRecordToProto(alarm, response->add_alarms());
    }
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    // Any std::exception becomes INTERNAL with its message.
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

// Writes the current CPU, GPU, memory and disk records to the database when one is available, and
// only logs on failure.
void HardwareMonitorServiceImpl::StoreInventoryToDatabase() {
  if (!GrpcDatabaseOps::IsDatabaseAvailable()) return;
  try {
    const hardware::CpuInfo cpu = hardware_monitor_->GetCpuInfo();
    const hardware::GpuInfo gpu = hardware_monitor_->GetGpuInfo();
    const hardware::MemoryInfo memory = hardware_monitor_->GetMemoryInfo();
    // The disk list is queried directly here rather than taken from the cache the RPCs use.
    const std::vector<hardware::DiskInfo> disks = hardware_monitor_->GetDiskInfo();
    GrpcDatabaseOps::StoreInventoryToDatabase(cpu, gpu, memory, disks);
    GrpcLog(LogLevel::INFO,
            TimestampPrefix() + fmt::format("Hardware inventory stored to database (RAM: {}MB, GPU "
                                            "VRAM: {}MB, Disks: {})",
                                            memory.total_mb, gpu.vram_total_mb, disks.size()));
  } catch (const std::exception& e) {
    // Failures are logged and never rethrown to the caller.
    LogError(std::string("Warning: Failed to store hardware inventory: ") + e.what());
  }
}

// --- Process lists ---

template <typename Response>
grpc::Status HardwareMonitorServiceImpl::RankedProcesses(int kind, std::uint32_t limit,
                                                         const char* tag, const char* method,
                                                         Response* response) {
  // The outer try catches failures outside the two staged blocks, such as the cache refresh or the
  // timestamp.
  try {
    // A limit of 0 becomes 10.
    const std::uint32_t count = limit == 0 ? kDefaultProcessLimit : limit;
    // Called before the ranking is read; its return value is not used.
    GetCachedProcessTelemetry();

    std::vector<hardware::ProcessInfo> rows;
    try {
      // Ranking failures map to their own INTERNAL message and log tag.
      rows = hardware_monitor_->GetTopProcesses(kind, count);
    } catch (const std::exception& e) {
      LogError(fmt::format("    {} ERROR in GetTopProcesses: {}", tag, e.what()));
      return Internal("Failed to get top processes");
    } catch (...) {
      LogError(fmt::format("    {} ERROR: Unknown exception in GetTopProcesses", tag));
      return Internal("Unknown error in get top processes");
    }

    try {
      // Rows are converted through process_converter_; a conversion failure drops the response
      // with an INTERNAL status.
      for (const auto& row : rows) process_converter_(row, response->add_processes());
    } catch (const std::exception& e) {
      LogError(fmt::format("    {} ERROR in protobuf conversion: {}", tag, e.what()));
      return Internal("Failed to convert processes");
    } catch (...) {
      LogError(fmt::format("    {} ERROR: Unknown exception in protobuf conversion", tag));
      return Internal("Unknown error in conversion");
    }

    // The timestamp is set only on success.
    response->set_timestamp_ms(WallMillis());
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    LogError(fmt::format("    {} FATAL ERROR: {}", tag, e.what()));
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("Fatal error in ") + method);
  } catch (...) {
    LogError(fmt::format("    {} FATAL ERROR: Unknown exception", tag));
    return Internal("Unknown fatal error");
  }
}

grpc::Status HardwareMonitorServiceImpl::GetCpuProcesses(grpc::ServerContext* /*context*/,
                                                         const GetCpuProcessesRequest* request,
                                                         GetCpuProcessesResponse* response) {
  return RankedProcesses(hardware::TopProcessKind(hardware::kCpuView), request->limit(),
                         "[CPU PROCESSES]", "GetCpuProcesses", response);
}

grpc::Status HardwareMonitorServiceImpl::GetGpuProcesses(grpc::ServerContext* /*context*/,
                                                         const GetGpuProcessesRequest* request,
                                                         GetGpuProcessesResponse* response) {
  return RankedProcesses(hardware::TopProcessKind(hardware::kGpuView), request->limit(),
                         "[GPU PROCESSES]", "GetGpuProcesses", response);
}

grpc::Status HardwareMonitorServiceImpl::GetMemoryProcesses(grpc::ServerContext* /*context*/,
                                                            const GetMemoryProcessesRequest* request,
                                                            GetMemoryProcessesResponse* response) {
  return RankedProcesses(hardware::TopProcessKind(hardware::kMemoryView), request->limit(),
                         "[MEMORY PROCESSES]", "GetMemoryProcesses", response);
}

grpc::Status HardwareMonitorServiceImpl::GetDiskProcesses(grpc::ServerContext* /*context*/,
                                                          const GetDiskProcessesRequest* request,
                                                          GetDiskProcessesResponse* response) {
  try {
    // A limit of 0 becomes 10, as in the ranked lists.
    const std::uint32_t count = request->limit() == 0 ? kDefaultProcessLimit : request->limit();
    GetCachedProcessTelemetry();
    // Only std::exception is caught in this method; any other exception type leaves it uncaught.
    const auto rows = hardware_monitor_->GetTopDiskProcesses(count);
    GrpcLog(LogLevel::DEBUG,
            fmt::format("[gRPC] GetDiskProcesses: Returning {} processes", rows.size()));
    for (const auto& row : rows) DiskProcessToProto(row, response->add_processes());
    response->set_timestamp_ms(WallMillis());
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    LogError(std::string("    [DISK PROCESSES] FATAL ERROR: ") + e.what());
    return Internal("Fatal error in GetDiskProcesses");
  }
}

grpc::Status HardwareMonitorServiceImpl::GetNetworkProcesses(
    grpc::ServerContext* /*context*/, const GetNetworkProcessesRequest* request,
    GetNetworkProcessesResponse* response) {
  try {
    // The same default of 10 applies when the limit is 0.
    const std::uint32_t count = request->limit() == 0 ? kDefaultProcessLimit : request->limit();
    GetCachedProcessTelemetry();
    const auto rows = hardware_monitor_->GetTopNetworkProcesses(count);
    for (const auto& row : rows) NetworkProcessToProto(row, response->add_processes());
    // Stamped after all rows have been converted, as the other process lists are.
    response->set_timestamp_ms(WallMillis());
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    LogError(std::string("    [NETWORK PROCESSES] FATAL ERROR: ") + e.what());
    return Internal("Fatal error in GetNetworkProcesses");
  }
}

}  // namespace kestrune::service
