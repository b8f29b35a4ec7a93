// The analysis-engine routes served so far: the fixed lists, the resolve
// confirmation and the bridge texts of the engine status documents.
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"

namespace kestrune::service {

void HttpServer::HandleApiCheAnomalyHistory(int client) {
  SendJson(client, 200, "{\"anomalies\":[]}");
}

void HttpServer::HandleApiChePotentialAnomalies(int client) {
  SendJson(client, 200, "{\"potential\":[]}");
}

void HttpServer::HandleApiCheResolveAnomaly(int client, const std::string& request) {
  try {
    const std::string body = GetRequestBody(request);
    const std::string anomaly_id = ExtractJsonField(body, "anomalyId");
    const std::string resolution = ExtractJsonField(body, "resolution");
    if (anomaly_id.empty() || resolution.empty()) {
      SendJson(client, 400, "{\"error\":\"Missing anomalyId or resolution\"}");
      return;
    }
    // Only confirmed: nothing stores a resolution yet.
    SendJson(client, 200, "{\"status\":\"success\",\"message\":\"Anomaly marked as resolved\"}");
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::AnswerBridgeText(int client, std::string (GrpcBridge::*getter)()) {
  GrpcBridge* const bridge = grpc_bridge_.load();
  if (bridge == nullptr) {
    SendServiceNotAvailable(client);
    return;
  }
  try {
    SendJson(client, 200, (bridge->*getter)());
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::HandleApiCheV2Ensemble(int client) {
  AnswerBridgeText(client, &GrpcBridge::GetCheV2Ensemble);
}

void HttpServer::HandleApiCheV2Pipeline(int client) {
  AnswerBridgeText(client, &GrpcBridge::GetCheV2Pipeline);
}

void HttpServer::HandleApiCheV2Thresholds(int client) {
  AnswerBridgeText(client, &GrpcBridge::GetCheV2Thresholds);
}

void HttpServer::HandleApiCheV2Feedback(int client) {
  AnswerBridgeText(client, &GrpcBridge::GetCheV2Feedback);
}

void HttpServer::HandleApiCheStatistics(int client) {
  AnswerBridgeText(client, &GrpcBridge::GetCheStatistics);
}

void HttpServer::HandleApiCheLearningProgress(int client) {
  AnswerBridgeText(client, &GrpcBridge::GetCheLearningProgress);
}

void HttpServer::HandleApiAppConflicts(int client) { SendJson(client, 200, "{\"conflicts\":[]}"); }

}  // namespace kestrune::service
