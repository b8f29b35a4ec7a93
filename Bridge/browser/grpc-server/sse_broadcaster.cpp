/*
 * Builds the live telemetry event from one collector snapshot and pushes it through the HTTP
 * server's SSE channel. BroadcastUpdate reads the active view under the service's view_mutex_.
 * PrepareProcessData then fills only that view's process response through the service's own
 * handlers, and BroadcastUpdate joins the sensor JSON and the printed process list into one
 * object. BuildSensors uses the test replacement when one is set and the real event builder
 * otherwise; the replacement lives in a function-local static guarded by its own mutex. Any
 * std::exception raised while building ends the cycle with an error line and no event.
 */
#include "Bridge/browser/grpc-server/sse_broadcaster.h"

#include <mutex>
#include <utility>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/telemetry_event_builder.h"
#include "Core/hardware-monitoring/process-monitoring/view_ids.h"
#include "Core/shared-utils/logger.h"
#include "proto/print_json.h"

namespace kestrune::utils {
namespace {

using hardware::kCpuView;
using hardware::kGpuView;
using hardware::kMemoryView;
using hardware::kNetworkView;

// Row limits of the four process requests; the network list is the shortest at 10 rows.
constexpr std::uint32_t kCpuRows = 80;
constexpr std::uint32_t kGpuRows = 40;
constexpr std::uint32_t kMemoryRows = 40;
constexpr std::uint32_t kNetworkRows = 10;

// The process list a view's update carries, under its member name.
struct ViewProcessList {
  std::int32_t view;
  const char* name;
  const google::protobuf::Message* message;
};

std::mutex& BuilderMutex() {
  static std::mutex mutex;
  return mutex;
}

SSEBroadcaster::SensorBuilder& TestBuilder() {
  static SSEBroadcaster::SensorBuilder builder;  // guarded by BuilderMutex()
  return builder;
}

std::string BuildSensors(std::int32_t view, const TelemetrySnapshot& snapshot) {
  SSEBroadcaster::SensorBuilder builder;
  {
    std::lock_guard lock(BuilderMutex());
    // The builder is copied under the lock and called only after the lock is released, so a slow
    // or throwing test builder never holds the mutex while SetSensorBuilderForTest waits on it. An
    // exception it throws reaches BroadcastUpdate's catch.
    builder = TestBuilder();
  }
  return builder ? builder(view, snapshot)
                 : kestrune::service::BuildTelemetrySseJson(view, snapshot);
}

void LogFetched(int count, const char* what) {
  Logger::Instance().Log(LogCategory::grpc_server, LogLevel::INFO,
                         "[SSE] Fetched " + std::to_string(count) + what);
}

}  // namespace

bool MessageToJsonWithDefaults(const google::protobuf::Message& message, std::string* output) {
  return kestrune::PrintJson(message, output).ok();
}

void SSEBroadcaster::SetSensorBuilderForTest(SensorBuilder builder) {
  std::lock_guard lock(BuilderMutex());
  TestBuilder() = std::move(builder);
}

void SSEBroadcaster::PrepareProcessData(kestrune::service::HardwareMonitorServiceImpl* service,
                                        int view, GetCpuProcessesResponse* cpu,
                                        GetMemoryProcessesResponse* memory,
                                        GetGpuProcessesResponse* gpu,
                                        GetNetworkProcessesResponse* network) {
  if (service == nullptr) return;
  // One server context serves whichever single request the switch makes; it is created even when
  // the view matches no case.
  grpc::ServerContext context;
  // The method's status is not looked at: a failed call leaves whatever
  // rows it appended before the failure, often none.
  switch (view) {
    case kCpuView: {
      GetCpuProcessesRequest request;
      request.set_limit(kCpuRows);
      service->GetCpuProcesses(&context, &request, cpu);
      LogFetched(cpu->processes_size(), " CPU processes");
      break;
    }
    case kGpuView: {
      GetGpuProcessesRequest request;
      request.set_limit(kGpuRows);
      service->GetGpuProcesses(&context, &request, gpu);
      LogFetched(gpu->processes_size(), " GPU processes");
      break;
    }
    case kMemoryView: {
      GetMemoryProcessesRequest request;
      request.set_limit(kMemoryRows);
      service->GetMemoryProcesses(&context, &request, memory);
      LogFetched(memory->processes_size(), " Memory processes");
      break;
    }
    case kNetworkView: {
      GetNetworkProcessesRequest request;
      request.set_limit(kNetworkRows);
      service->GetNetworkProcesses(&context, &request, network);
      LogFetched(network->processes_size(), " Network processes");
      break;
    }
    // Views outside the four process views fetch nothing, so all four responses stay empty.
    default:
      break;
  }
}

void SSEBroadcaster::BroadcastUpdate(kestrune::service::HttpServer* server,
                                     TelemetrySnapshot snapshot,
                                     kestrune::service::HardwareMonitorServiceImpl* service) {
  if (server == nullptr || service == nullptr) return;
  try {
    std::int32_t view = 0;
    {
      std::lock_guard lock(service->view_mutex_);
      // The view is copied out so the lock is released before any fetching; a view change after
      // this line shows up in the next cycle.
      view = service->active_view_;
    }
    GetCpuProcessesResponse cpu;
    GetMemoryProcessesResponse memory;
    GetGpuProcessesResponse gpu;
    GetNetworkProcessesResponse network;
    PrepareProcessData(service, view, &cpu, &memory, &gpu, &network);

    std::vector<std::pair<std::string, std::string>> members;
    members.emplace_back("sensors", BuildSensors(view, snapshot));
    const ViewProcessList lists[] = {{kCpuView, "cpuProcesses", &cpu},
                                     {kGpuView, "gpuProcesses", &gpu},
                                     {kMemoryView, "memoryProcesses", &memory},
                                     {kNetworkView, "networkProcesses", &network}};
    for (const ViewProcessList& list : lists) {
      // Only the active view's list is printed; the other three responses were never filled and
      // are skipped.
      if (list.view != view) continue;
      std::string printed;
      // A list that fails to print is dropped from the payload, while the sensors member is still
      // sent.
      if (MessageToJsonWithDefaults(*list.message, &printed)) {
        members.emplace_back(list.name, printed);
      }
    }

    // The member values are already JSON text and are pasted in unquoted; only the names get
    // quotes. Example: sensors={...} and cpuProcesses={"processes":[...]} give
    // {"sensors":{...},"cpuProcesses":{...}}.
    std::string payload = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) payload += ",";
      payload += "\"" + members[i].first + "\":" + members[i].second;
    }
    payload += "}";
    server->SendSseData(payload);
  } catch (const std::exception& error) {
    Logger::Instance().Log(LogCategory::grpc_server, LogLevel::ERROR,
                           std::string("[SSE] Failed to broadcast update: ") + error.what());
  }
}

}  // namespace kestrune::utils
