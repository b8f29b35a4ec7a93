// What the collector hands to the web user interface and to the analysis
// engine.
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "Bridge/browser/grpc-server/che_feed.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/sse_broadcaster.h"
#include "Bridge/browser/http-server/alerts_json.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/database/db_operations_handler.h"

namespace kestrune::service {

// The telemetry event of one cycle for the clients of the live stream.
void HardwareMonitorServiceImpl::PublishLiveTelemetry(HttpServer* server,
                                                      const TelemetrySnapshot& snapshot) {
  kestrune::utils::SSEBroadcaster::BroadcastUpdate(server, snapshot, this);
}

// The "alerts" event text; empty sends nothing.
std::string HardwareMonitorServiceImpl::BuildAlertsEventText() {
  return BuildAlertsJson(Kestrune::Database::DbOperationsHandler::GetInstance(), clock_);
}

// The "che-summary" event text; empty sends nothing.
std::string HardwareMonitorServiceImpl::BuildCheSummaryEventText() { return GetCHESummary(); }

// One named event to the clients of the update-event stream.
void HardwareMonitorServiceImpl::SendLiveEvent(HttpServer* server, const std::string& name,
                                               const std::string& text) {
  server->SendSseEvent(name, text);
}

// The snapshot (with the ten CPU-busiest processes appended) for the engine.
void HardwareMonitorServiceImpl::SendTelemetryToCHE(const TelemetrySnapshot& snapshot) {
  try {
    Kestrune::CHE::CHEEngine& engine = GetCheEngine();
    const std::int64_t steady_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       clock_.SteadyNow().time_since_epoch())
                                       .count();
    const CheFeed feed = BuildCheFeed(snapshot, steady_ns);
    for (const auto& process : feed.processes) {
      engine.ProcessProcessData(process.name, process.path, process.cpu_percent, process.memory,
                                process.disk_io, process.network_io, process.gpu_percent);
    }
    engine.ProcessTelemetryBatch(feed.batch);
    const std::int64_t n = ++collector_state_.engine_batches_sent;
    if (ShouldLogCheFeed(n)) {
      Logger::Instance().Log(
          LogCategory::grpc_server, LogLevel::DEBUG,
          fmt::format("[CHE FEED] Telemetry batch #{} sent to CHE "
                      "(components: CPU/GPU/Memory/Disk/Network/Processes)",
                      n));
    }
  } catch (const std::exception& e) {
    Logger::Instance().Log(LogCategory::grpc_server, LogLevel::ERROR,
                           std::string("[CHE] Error sending telemetry: ") + e.what());
  }
}

}  // namespace kestrune::service
