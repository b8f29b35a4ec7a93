/*
 * Writes the engine status objects and the summary document as JSON text. StatusMembers produces
 * the seven shared members, which BuildCheStatusJson wraps in braces. BuildCheStatusRouteJson adds
 * reliability, two flags and an evolution object after them. The summary runs in three steps:
 * AskSummarySources calls the seven sources in a fixed order, AppendCheSummary inserts their texts
 * unchanged, and BuildCheSummaryFromSources uses CheSummaryFailures to decide whether an exception
 * becomes a document or goes to the caller.
 */
#include "Bridge/browser/http-server/che_status_json.h"

#include <cstdint>
#include <exception>

#include "Bridge/browser/http-server/decision_records_json.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/json_text.h"

namespace kestrune::service {
namespace {

// Yields the JSON literal for a flag, without quotes.
const char* Bool(bool value) { return value ? "true" : "false"; }

// The members of the status object, without the braces.
std::string StatusMembers(const Kestrune::CHE::CHEEngine::SystemStatus& status) {
  // Only the phase name is a text; it is escaped and quoted, while the other members are bare
  // numbers or literals.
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
  // The cast reinterprets the bits, so -1 is written as 4294967295, and any non-negative value is
  // written unchanged.
  return std::to_string(static_cast<std::uint32_t>(value));
}

const std::string& OrEmptyObject(const std::string& text) {
  // A static object, so the returned reference stays valid. For a non-empty text the caller's own
  // string is returned and must outlive its use.
  static const std::string kEmptyObject = "{}";
  return text.empty() ? kEmptyObject : text;
}

// The seven texts of a summary, each a JSON document.
struct CheSummaryTexts {
  std::string status;
  std::string statistics;
  std::string learning_progress;
  std::string decision_records;
  std::string v2_ensemble;
  std::string v2_thresholds;
  std::string v2_feedback;
};

// The text of a summary part whose failure must not cost the whole summary.
std::string OrEmptyOnThrow(const std::function<std::string()>& source) {
  // Catches every exception, including ones not derived from std::exception. The empty result is
  // later written as {}.
  try {
    return source();
  } catch (...) {
    return {};
  }
}

CheSummaryTexts AskSummarySources(const CheSummarySources& sources, CheSummaryFailures failures) {
  // Only the three v2 sources are wrapped. A throw from status, statistics, learning progress or
  // decision records leaves this function even in contained mode.
  const auto tolerated = [failures](const std::function<std::string()>& source) {
    return failures == CheSummaryFailures::kContained ? OrEmptyOnThrow(source) : source();
  };
  CheSummaryTexts texts;
  // The order of these assignments is the order in which the sources are called; a throw stops all
  // later calls.
  texts.status = sources.status();
  texts.statistics = sources.statistics();
  texts.learning_progress = sources.learning_progress();
  texts.decision_records = sources.decision_records();
  texts.v2_ensemble = tolerated(sources.v2_ensemble);
  texts.v2_thresholds = tolerated(sources.v2_thresholds);
  texts.v2_feedback = tolerated(sources.v2_feedback);
  return texts;
}

void AppendCheSummary(std::string& out, const CheSummaryTexts& texts) {
  JsonObjectWriter w(out);
  w.Raw("status", OrEmptyObject(texts.status));
  w.Raw("statistics", OrEmptyObject(texts.statistics));
  w.Raw("learningProgress", OrEmptyObject(texts.learning_progress));
  w.Raw("v2Ensemble", OrEmptyObject(texts.v2_ensemble));
  w.Raw("v2Thresholds", OrEmptyObject(texts.v2_thresholds));
  w.Raw("v2Feedback", OrEmptyObject(texts.v2_feedback));
  // Inserted exactly as received, without the {} substitution the other six members get.
  w.Raw("decisionRecords", texts.decision_records);
}

std::string WriteCheSummary(const CheSummarySources& sources, CheSummaryFailures failures) {
  std::string json;
  AppendCheSummary(json, AskSummarySources(sources, failures));
  return json;
}

}  // namespace

std::string BuildCheStatusJson(const Kestrune::CHE::CHEEngine::SystemStatus& status) {
  std::string json = "{";
  // Braces around the shared members, with no extra members.
  json.append(StatusMembers(status)).append("}");
  return json;
}

std::string BuildCheStatusRouteJson(const Kestrune::CHE::CHEEngine::SystemStatus& status,
                                    double feedback_reliability) {
  std::string json = "{";
  json += StatusMembers(status);
  json += ",\"feedbackReliability\":" + SixDigitJsonNumber(feedback_reliability);
  json += std::string(",\"pipelineEnabled\":") + Bool(status.decision_pipeline_enabled);
  json += std::string(",\"neuralExpansionEnabled\":") + Bool(status.v3_expansion_enabled);
  json += ",\"evolution\":{\"growthThreshold\":" + SixDigitJsonNumber(status.growth_threshold);
  json += ",\"pruneThreshold\":" + SixDigitJsonNumber(status.prune_threshold);
  // The three counts go through Unsigned; the two thresholds stay general numbers.
  json += ",\"growthCooldownMs\":" + Unsigned(status.growth_cooldown_ms);
  json += ",\"minNeuronAgeCycles\":" + Unsigned(status.min_neuron_age_cycles);
  json += ",\"warmupPredictions\":" + Unsigned(status.growth_warmup_predictions);
  json += std::string(",\"tuningEnabled\":") + Bool(status.advanced_tuning_allowed);
  // Two braces: one closes the evolution object, the other the document.
  return json + "}}";
}

std::string BuildCheSummaryFromSources(const CheSummarySources& sources,
                                       CheSummaryFailures failures) {
  // No try block here, so an exception from any source reaches the caller unchanged.
  if (failures == CheSummaryFailures::kPropagated) return WriteCheSummary(sources, failures);
  try {
    return WriteCheSummary(sources, failures);
  } catch (const std::exception& error) {
    return JsonError(error.what());
  } catch (...) {
    // Any other exception type gives an empty object.
    return "{}";
  }
}

std::string BuildSummaryDecisionRecordsJson(const Kestrune::CHE::CHEEngine& engine) {
  // Reads the flag, then the warnings, then the alarms, in that order, before writing them as one
  // document.
  const bool pipeline_enabled = engine.IsDecisionPipelineEnabled();
  const auto warnings = engine.GetEarlyWarnings();
  return BuildDecisionRecordsJson(pipeline_enabled, warnings, engine.GetActiveAlarms());
}

}  // namespace kestrune::service
