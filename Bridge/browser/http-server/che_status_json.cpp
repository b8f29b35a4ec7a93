#include "Bridge/browser/http-server/che_status_json.h"

#include <cstdint>

#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/json_text.h"

namespace kestrune::service {
namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

// The members of the status object, without the braces.
std::string StatusMembers(const Kestrune::CHE::CHEEngine::SystemStatus& status) {
  std::string json = "\"phase\":\"" + EscapeJsonString(status.phase_name) + "\"";
  json += ",\"phaseNumber\":" + std::to_string(status.phase_number);
  json += ",\"learningProgress\":" + SixDigitJsonNumber(status.learning_progress);
  json += std::string(",\"isActive\":") + Bool(status.is_active);
  json += ",\"lastUpdateTime\":" + std::to_string(status.last_update_time);
  json += ",\"totalAnomaliesDetected\":" + std::to_string(status.total_anomalies);
  json += ",\"confidenceScore\":" + SixDigitJsonNumber(status.confidence_score);
  return json;
}

// The engine keeps these settings as signed numbers; they are counts and
// durations, written without a sign.
std::string Unsigned(std::int32_t value) {
  return std::to_string(static_cast<std::uint32_t>(value));
}

const std::string& OrEmptyObject(const std::string& text) {
  static const std::string kEmptyObject = "{}";
  return text.empty() ? kEmptyObject : text;
}

}  // namespace

std::string BuildCheStatusJson(const Kestrune::CHE::CHEEngine::SystemStatus& status) {
  return "{" + StatusMembers(status) + "}";
}

std::string BuildCheStatusRouteJson(const Kestrune::CHE::CHEEngine::SystemStatus& status,
                                    double feedback_reliability) {
  std::string json = "{" + StatusMembers(status);
  json += ",\"feedbackReliability\":" + SixDigitJsonNumber(feedback_reliability);
  json += std::string(",\"pipelineEnabled\":") + Bool(status.decision_pipeline_enabled);
  json += std::string(",\"neuralExpansionEnabled\":") + Bool(status.v3_expansion_enabled);
  json += ",\"evolution\":{\"growthThreshold\":" + SixDigitJsonNumber(status.growth_threshold);
  json += ",\"pruneThreshold\":" + SixDigitJsonNumber(status.prune_threshold);
  json += ",\"growthCooldownMs\":" + Unsigned(status.growth_cooldown_ms);
  json += ",\"minNeuronAgeCycles\":" + Unsigned(status.min_neuron_age_cycles);
  json += ",\"warmupPredictions\":" + Unsigned(status.growth_warmup_predictions);
  json += std::string(",\"tuningEnabled\":") + Bool(status.advanced_tuning_allowed);
  return json + "}}";
}

std::string BuildCheSummaryJson(const CheSummaryTexts& texts, std::string_view decision_records) {
  std::string json = "{\"status\":" + OrEmptyObject(texts.status);
  json += ",\"statistics\":" + OrEmptyObject(texts.statistics);
  json += ",\"learningProgress\":" + OrEmptyObject(texts.learning_progress);
  json += ",\"v2Ensemble\":" + OrEmptyObject(texts.v2_ensemble);
  json += ",\"v2Thresholds\":" + OrEmptyObject(texts.v2_thresholds);
  json += ",\"v2Feedback\":" + OrEmptyObject(texts.v2_feedback);
  json += ",\"decisionRecords\":";
  json += decision_records;
  return json + "}";
}

}  // namespace kestrune::service
