// The analysis-engine routes: the fixed lists, the resolve confirmation, the
// anomaly feedback, the engine status and summary, the bridge texts of the
// engine status documents, the engine's own documents and its decision
// records.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "Bridge/browser/http-server/che_status_json.h"
#include "Bridge/browser/http-server/decision_records_json.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/che/che_engine.h"

namespace kestrune::service {

// A fixed answer that consults neither the engine nor the bridge.
void HttpServer::HandleApiCheAnomalyHistory(int client) {
  SendJson(client, 200, "{\"anomalies\":[]}");
}

void HttpServer::HandleApiChePotentialAnomalies(int client) {
  SendJson(client, 200, "{\"potential\":[]}");
}

void HttpServer::HandleApiCheResolveAnomaly(int client, const std::string& request) {
  try {
    // Parsing runs inside the try, so any std::exception from reading the body becomes a 500
    // carrying its message.
    const std::string body = GetRequestBody(request);
    const std::string anomaly_id = ExtractJsonField(body, "anomalyId");
    const std::string resolution = ExtractJsonField(body, "resolution");
    // A field that is present but empty is treated as missing.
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

// Only the exact lowercase word counts; every other text, "Incorrect" included, is submitted with
// the flag false.
bool HttpServer::IsFalseAlarmVerdict(std::string_view feedback) {
  return feedback == "incorrect";
}

void HttpServer::HandleApiCheAnomalyFeedback(int client, const std::string& request) {
  try {
    const std::string body = GetRequestBody(request);
    const std::string anomaly_id = ExtractJsonField(body, "anomalyId");
    const std::string feedback = ExtractJsonField(body, "feedback");
    if (anomaly_id.empty() || feedback.empty()) {
      SendJson(client, 400, "{\"error\":\"Missing anomalyId or feedback\"}");
      return;
    }
    // The engine is looked up only after validation, so a malformed body gets 400 even while the
    // engine is unavailable.
    const EngineAccessor engine = GetEngineAccessor();
    if (!engine) {
      SendServiceNotAvailable(client);
      return;
    }
    // The engine failure is only logged, so the client still receives 200 "accepted".
    try {
      engine().SubmitUserFeedback(anomaly_id, IsFalseAlarmVerdict(feedback));
    } catch (const std::exception& error) {
      // The verdict is lost, but the user's request was well formed.
      Log(LogCategory::service_main, LogLevel::WARN,
          std::string("[CHE] Feedback submission failed: ") + error.what());
    }
    SendJson(client, 200, "{\"status\":\"accepted\"}");
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

// Takes a member-function pointer so each bridge route is a single call. The bridge pointer is
// loaded once; if it is null, the answer is service unavailable. An empty retriever's fixed error
// JSON is still sent with status 200.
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

// exception_log may be null to skip logging; either way the message goes back in a 500 body.
// Because engine() is called inside the try, a throw while resolving the engine also becomes a
// 500.
void HttpServer::AnswerEngineText(
    int client, const char* exception_log,
    const std::function<std::string(Kestrune::CHE::CHEEngine&)>& call) {
  const EngineAccessor engine = GetEngineAccessor();
  if (!engine) {
    SendServiceNotAvailable(client);
    return;
  }
  try {
    SendJson(client, 200, call(engine()));
  } catch (const std::exception& error) {
    if (exception_log != nullptr) {
      Log(LogCategory::service_main, LogLevel::ERROR, std::string(exception_log) + error.what());
    }
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::HandleApiBottleneck(int client) {
  AnswerEngineText(client, "[HTTP] Exception in bottleneck handler: ",
                   [](Kestrune::CHE::CHEEngine& engine) {
                     return engine.GetBottleneckAnalysisJson();
                   });
}

void HttpServer::HandleApiDegradation(int client) {
  AnswerEngineText(client, "[HTTP] Exception in degradation handler: ",
                   [](Kestrune::CHE::CHEEngine& engine) { return engine.GetDegradationJson(); });
}

void HttpServer::HandleApiRecommendations(int client) {
  AnswerEngineText(client, nullptr, [](Kestrune::CHE::CHEEngine& engine) {
    // Each text is escaped into its own object; no texts gives {"recommendations":[]}.
    std::string json = "{\"recommendations\":[";
    const std::vector<std::string> texts = engine.GetLearningRecommendations();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) json += ",";
      json += "{\"text\":\"" + EscapeJsonString(texts[i]) + "\"}";
    }
    return json + "]}";
  });
}

void HttpServer::HandleApiCheCloudStats(int client) {
  AnswerEngineText(client, nullptr,
                   [](Kestrune::CHE::CHEEngine& engine) { return engine.GetCloudStatsJson(); });
}

void HttpServer::HandleApiCheDecisionRecords(int client, const std::string& target) {
  // Query parsing and both record fetches run inside the lambda, so a throw from any of them is
  // answered with 500 like any other engine failure.
  AnswerEngineText(client, nullptr, [&target](Kestrune::CHE::CHEEngine& engine) {
    const bool pipeline_enabled = engine.IsDecisionPipelineEnabled();
    const DecisionRecordFilter filter = ReadDecisionRecordFilter(target);
    const std::vector<Kestrune::CHE::EarlyWarningRecord> warnings = engine.GetEarlyWarnings();
    const std::vector<Kestrune::CHE::AlarmRecord> alarms = engine.GetActiveAlarms();
    // The likely-cause lookup is handed over as a callback and asked once per listed record, so a
    // response with no listed records never calls it.
    return BuildFilteredDecisionRecordsJson(pipeline_enabled, warnings, alarms, filter,
                                            [&engine] { return engine.GetLikelyCauseProcess(); });
  });
}

void HttpServer::HandleApiCheStatus(int client) {
  const EngineAccessor engine = GetEngineAccessor();
  if (!engine) {
    SendServiceNotAvailable(client);
    return;
  }
  try {
    Kestrune::CHE::CHEEngine& che = engine();
    const Kestrune::CHE::CHEEngine::SystemStatus status = che.GetSystemStatus();
    SendJson(client, 200, BuildCheStatusRouteJson(status, che.GetEstimatedAccuracy()));
  } catch (const std::exception& error) {
    // Logged under http_server, while the other engine routes in this file log under service_main.
    Log(LogCategory::http_server, LogLevel::ERROR,
        std::string("[HTTP] Exception in CHE status handler: ") + error.what());
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::HandleApiCheSummary(int client) {
  GrpcBridge* const bridge = grpc_bridge_.load();
  const EngineAccessor engine = GetEngineAccessor();
  // Both the bridge and the engine are required; if either is missing, the answer is service
  // unavailable before any source runs.
  if (bridge == nullptr || !engine) {
    SendServiceNotAvailable(client);
    return;
  }
  // Every source is a deferred call that runs inside the builder; the decision-records source
  // captures the local accessor by reference, so these sources must not outlive this function.
  const CheSummarySources sources{
      [bridge] { return bridge->GetCheStatus(); },
      [bridge] { return bridge->GetCheStatistics(); },
      [bridge] { return bridge->GetCheLearningProgress(); },
      [&engine] { return BuildSummaryDecisionRecordsJson(engine()); },
      [bridge] { return bridge->GetCheV2Ensemble(); },
      [bridge] { return bridge->GetCheV2Thresholds(); },
      [bridge] { return bridge->GetCheV2Feedback(); },
  };
  try {
    // Any std::exception that escapes the builder, from whichever source, turns the whole summary
    // into a 500.
    SendJson(client, 200, BuildCheSummaryFromSources(sources, CheSummaryFailures::kPropagated));
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

// The v2, statistics and learning-progress routes only forward to a bridge getter through
// AnswerBridgeText.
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

// A fixed empty list, like the anomaly-history and potential-anomaly routes.
void HttpServer::HandleApiAppConflicts(int client) { SendJson(client, 200, "{\"conflicts\":[]}"); }

}  // namespace kestrune::service
