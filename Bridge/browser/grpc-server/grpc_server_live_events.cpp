// What the collector hands to the web user interface and to the analysis
// engine. The engine is not attached yet, so its two hooks stay empty: the
// collector calls them on their cadences, and the engine fills them in.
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
std::string HardwareMonitorServiceImpl::BuildCheSummaryEventText() { return {}; }

// One named event to the clients of the update-event stream.
void HardwareMonitorServiceImpl::SendLiveEvent(HttpServer* server, const std::string& name,
                                               const std::string& text) {
  server->SendSseEvent(name, text);
}

// The snapshot (with the ten CPU-busiest processes appended) for the engine.
void HardwareMonitorServiceImpl::SendTelemetryToCHE(const TelemetrySnapshot& /*snapshot*/) {}

}  // namespace kestrune::service
