#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <string>

#include "hardware_service.pb.h"
#include "telemetry.pb.h"

namespace kestrune::service {
class HardwareMonitorServiceImpl;
class HttpServer;
}  // namespace kestrune::service

namespace kestrune::utils {

// Turns the snapshot of one collector cycle into the live telemetry event
// and hands it to the HTTP server for every client of "/api/stream". The
// payload is {"sensors":<event of the active view>} plus, in the four
// process views, the matching top-process list fetched through the
// service's own process methods: "cpuProcesses" (80 rows), "gpuProcesses"
// (40), "memoryProcesses" (40) or "networkProcesses" (10).
//
// Threading: stateless; BroadcastUpdate runs on the collector's thread. It
// takes the service's view_mutex_ only to read the view and holds no lock
// while it builds or sends.
class SSEBroadcaster {
 public:
  SSEBroadcaster() = delete;

  // Sends one telemetry event. Does nothing without a server or a service;
  // a standard exception on the way is logged ("[SSE] Failed to broadcast
  // update: ...") and no event is sent for this cycle.
  static void BroadcastUpdate(kestrune::service::HttpServer* server, TelemetrySnapshot snapshot,
                              kestrune::service::HardwareMonitorServiceImpl* service);

  // Fills only the response of `view` (1 cpu, 2 gpu, 3 memory, 4 network)
  // through the service's process method, and logs how many rows came.
  static void PrepareProcessData(kestrune::service::HardwareMonitorServiceImpl* service, int view,
                                 GetCpuProcessesResponse* cpu, GetMemoryProcessesResponse* memory,
                                 GetGpuProcessesResponse* gpu,
                                 GetNetworkProcessesResponse* network);

  // Replaces the sensor event builder (empty: the real one), so tests can
  // make it fail.
  using SensorBuilder = std::function<std::string(std::int32_t view, const TelemetrySnapshot&)>;
  static void SetSensorBuilderForTest(SensorBuilder builder);
};

// The service's JSON printer (kestrune::PrintJson) as a yes/no answer.
bool MessageToJsonWithDefaults(const google::protobuf::Message& message, std::string* output);

}  // namespace kestrune::utils
