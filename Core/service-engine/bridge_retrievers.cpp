/*
 * Builds the JSON texts that the gRPC bridge's retrievers return. HealthPredictions fetches the
 * inventory and asks the HealthPredictionSource for its initialising state, countdown and learning
 * stage, and for its alerts once it is initialised. AppendHealthDocument writes these with the
 * derived health word and the component names. A std::exception thrown outside the alert step
 * becomes an error body. Other helpers build the capability, active-view and error documents, and
 * BindFallbackRetrievers points every retriever at fixed fallback text.
 */
#include "Core/service-engine/bridge_retrievers.h"

#include <map>

#include "Core/service-engine/host_log.h"
#include "Core/shared-utils/json_text.h"
#include "proto/print_json.h"

namespace kestrune::service {
namespace {

using Kestrune::Bridge::PredictionEnhancer;

// Component weights of the overall health word, by alert type.
constexpr double kCpuWeight = 0.3;
// The five weights add up to 1.0, so alerts of 1.0 in every weighted type and on every disk give a
// score of 0.
constexpr double kGpuWeight = 0.25;
constexpr double kMemoryWeight = 0.2;
constexpr double kMotherboardWeight = 0.15;
constexpr double kDiskWeight = 0.1;

// The marker of the detail line that names a disk's model.
constexpr std::string_view kModelMarker = "Model: ";

// The retrievers' texts: the five control bytes that have one get a
// two-character escape, the others lower-case \u00xx; every byte from 0x20
// up (UTF-8 sequences included) is copied. Their numbers have six
// significant digits; one that is not finite is written 0, so the document
// stays JSON.
constexpr JsonEscapeRules kRetrieverTextEscapes{
    .short_escapes = JsonShortEscapes::kWithBackspaceFormFeed,
    .control_form = JsonControlForm::kLowerHex,
    .also_in_control_form = "",
    .ill_formed_utf8_byte = '\0'};

// Used for the capability flags, which are written by hand rather than through JsonObjectWriter.
const char* BoolText(bool value) { return value ? "true" : "false"; }

void LogHealth(LogLevel level, std::string_view text) { LogServiceMain(level, text); }

// The name shown for a component: maker and model, else either, else the
// component's type.
std::string DisplayName(const HardwareComponent& component) {
  const std::string& maker = component.manufacturer();
  const std::string& model = component.model();
  // Example: maker "Intel" and model "Core i7" give "Intel Core i7"; with neither, the type, such
  // as "CPU", is shown.
  if (!maker.empty() && !model.empty()) return maker + " " + model;
  if (!model.empty()) return model;
  if (!maker.empty()) return maker;
  return component.component_type();
}

// {"<type>":"<first component of the type>",...,"DISK":"<disk>\n<disk>"}
// with the types in byte order; the "DISK" member only when disks exist.
void AppendComponentNames(std::string& out, const HardwareInventory& inventory) {
  std::map<std::string, std::string> first_of_type;
  std::vector<std::string> disks;
  for (const auto& component : inventory.components()) {
    std::string name = DisplayName(component);
    // The inventory spells this type "DISK" while alerts use "Disk". Every disk is kept, not only
    // the first.
    if (component.component_type() == "DISK") {
      const auto letter = component.properties().find("drive_letter");
      // With a drive_letter property of "C:", the entry reads "C: - " followed by the name.
      if (letter != component.properties().end()) name = letter->second + " - " + name;
      disks.push_back(std::move(name));
    } else {
      // emplace does nothing for a type already present, so the first component of each type wins.
      first_of_type.emplace(component.component_type(), std::move(name));
    }
  }
  JsonObjectWriter w(out, kRetrieverTextEscapes);
  for (const auto& [type, name] : first_of_type) {
    // Inventory types are escaped for use as keys. "DISK" never enters first_of_type, so the fixed
    // "DISK" key below is never repeated.
    w.Str(JsonEscape(type, kRetrieverTextEscapes), name);
  }
  if (!disks.empty()) {
    std::string lines;
    for (std::size_t i = 0; i < disks.size(); ++i) {
      // Disks are joined with line feeds in inventory order, with none after the last.
      if (i > 0) lines += '\n';
      lines += disks[i];
    }
    w.Str("DISK", lines);
  }
}

// The model named by a disk alert's detail lines ("Model: X." gives "X").
std::string DiskModelName(const PredictionEnhancer::PredictiveAlert& alert) {
  if (alert.component_type != "Disk") return "";
  for (const auto& line : alert.detail_lines) {
    // The marker may stand anywhere in a line, and the first line holding it decides.
    const auto at = line.find(kModelMarker);
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + kModelMarker.size());
    // Example: "Model: WDC WD10EZEX.\r\n" is cut after the marker, then stripped of trailing dots,
    // line ends and spaces, giving "WDC WD10EZEX".
    while (!name.empty() &&
           (name.back() == '.' || name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) {
      name.pop_back();
    }
    return name;
  }
  return "";
}

// The overall word: disks count by their mean probability, the other
// weighted types by their worst alert, unknown types not at all.
std::string HealthWord(const HealthPredictionSource::Alerts& alerts, bool initializing) {
  // HealthPredictions asks for no alerts while initialising, so that case always reads "Checking".
  if (alerts.empty()) return initializing ? "Checking" : "Good";
  struct TypeFigures {
    double highest = 0.0;
    double sum = 0.0;
    int count = 0;
  };
  std::map<std::string, TypeFigures> by_type;
  for (const auto& alert : alerts) {
    auto [it, inserted] = by_type.try_emplace(alert.component_type);
    TypeFigures& figures = it->second;
    // The first alert of a type sets highest even when its probability is below 0.0.
    if (inserted || alert.failure_probability > figures.highest) {
      figures.highest = alert.failure_probability;
    }
    figures.sum += alert.failure_probability;
    ++figures.count;
  }
  double weighted = 0.0;
  for (const auto& [type, weight] : {std::pair<const char*, double>{"CPU", kCpuWeight},
                                     {"GPU", kGpuWeight},
                                     {"Memory", kMemoryWeight},
                                     {"Motherboard", kMotherboardWeight}}) {
    if (const auto it = by_type.find(type); it != by_type.end()) {
      // Example: a single CPU alert of 0.5 adds 0.15, giving a score of 85 and "Monitoring".
      weighted += weight * it->second.highest;
    }
  }
  if (const auto it = by_type.find("Disk"); it != by_type.end()) {
    // count is at least 1 for any type in the map. Example: disk alerts of 0.2 and 0.6 average 0.4
    // and add 0.04.
    weighted += kDiskWeight * (it->second.sum / it->second.count);
  }
  // Weighted probabilities above 1 drive the score below 0, which reads "Critical".
  const double score = (1.0 - weighted) * 100.0;
  if (score >= 90) return "Good";
  if (score >= 75) return "Monitoring";
  if (score >= 50) return "Warning";
  return "Critical";  // also when the score is not a number
}

void AppendPrediction(std::string& out, const PredictionEnhancer::PredictiveAlert& alert) {
  JsonObjectWriter w(out, kRetrieverTextEscapes);
  w.Str("componentType", alert.component_type);
  w.Str("componentId", alert.component_id);
  // The name is filled only for disk alerts whose detail lines name a model; otherwise it is
  // empty.
  w.Str("componentName", DiskModelName(alert));
  w.Num("failureProbability", alert.failure_probability);
  w.Num("timeToFailureHours", alert.time_to_failure_hours);
  w.Num("confidence", alert.confidence);
  w.Str("severity", alert.severity);
  w.Str("recommendation", alert.recommended_action);
}

void AppendInitializationStatus(std::string& out, bool initializing,
                                std::int32_t seconds_until_ready) {
  JsonObjectWriter w(out, kRetrieverTextEscapes);
  w.Bool("isInitializing", initializing);
  w.Signed("secondsUntilReady", seconds_until_ready);
  // The message depends only on the flag; the countdown is written as its own member.
  w.Str("message", initializing ? "Predictions are being calculated. Please wait..." : "Ready");
}

void AppendPredictionLearningStage(std::string& out,
                                   const PredictionEnhancer::LearningStage& stage) {
  JsonObjectWriter w(out, kRetrieverTextEscapes);
  w.Signed("stageNumber", stage.stage_number);
  w.Str("stageName", stage.stage_name);
  w.Str("stageDescription", stage.stage_description);
  w.Signed("minutesInStage", stage.minutes_in_stage);
  w.Signed("minutesUntilNextStage", stage.minutes_until_next_stage);
  w.Signed("totalMinutesElapsed", stage.total_minutes_elapsed);
  w.Num("confidenceLevel", stage.confidence_level);
  w.Bool("canMakePredictions", stage.can_make_predictions);
}

void AppendHealthDocument(std::string& out, const HardwareInventory& inventory, bool initializing,
                          std::int32_t seconds_until_ready,
                          const PredictionEnhancer::LearningStage& stage,
                          const HealthPredictionSource::Alerts& alerts) {
  JsonObjectWriter w(out, kRetrieverTextEscapes);
  // Members are written in this order. Nested objects go into the same buffer through w.Member.
  AppendInitializationStatus(w.Member("initializationStatus"), initializing, seconds_until_ready);
  AppendPredictionLearningStage(w.Member("learningStage"), stage);
  // Example: a confidence level of 0.42 is written as 42.
  w.Num("confidencePercentage", stage.confidence_level * 100);
  w.Str("systemHealth", HealthWord(alerts, initializing));
  // The array is empty when the source was initialising or its analysis failed.
  WriteJsonArray(w.Member("predictions"), alerts, AppendPrediction);
  AppendComponentNames(w.Member("componentNames"), inventory);
}

}  // namespace

HealthPredictionSource PredictionEnhancerSource() {
  // Each callable forwards to a static PredictionEnhancer call, in the order of
  // HealthPredictionSource's members.
  return HealthPredictionSource{
      [] { return PredictionEnhancer::IsInitializing(); },
      [] { return PredictionEnhancer::GetSecondsUntilReady(); },
      [] { return PredictionEnhancer::GetLearningStage(); },
      [] { return PredictionEnhancer::AnalyzeSystemHealth(); },
  };
}

namespace retriever_text {

std::string ErrorBody(std::string_view message) {
  // The message is quoted and escaped, so any message text still gives valid JSON.
  return "{\"error\":" + JsonQuoted(message, kRetrieverTextEscapes) + "}";
}

bool PrintMessage(const google::protobuf::Message& message, std::string& json,
                  std::string& failure) {
  // `failure` is written only when printing fails.
  const auto status = kestrune::PrintJson(message, &json);
  if (status.ok()) return true;
  failure = std::string(status.message());
  return false;
}

std::string CapabilitiesDocument(const SystemCapabilities& capabilities) {
  // The names are fixed literals that need no escaping, and this order is the order of the
  // document.
  const std::pair<const char*, bool> flags[] = {
      {"adminRights", capabilities.adminRights},
      {"lhmAvailable", capabilities.lhmAvailable},
      {"smartmonAvailable", capabilities.smartmonAvailable},
      {"cdiAvailable", capabilities.cdiAvailable},
      {"adv", capabilities.adv},
      {"r0", capabilities.r0},
      {"dcm", capabilities.dcm},
  };
  std::string out = "{";
  for (const auto& [name, value] : flags) {
    // Before the first flag, out holds only "{", so a comma goes before each later flag:
    // {"adminRights":true,"lhmAvailable":false,...}.
    if (out.size() > 1) out += ',';
    out.append("\"").append(name).append("\":").append(BoolText(value));
  }
  return out + "}";
}

std::string ActiveViewDocument(std::string_view view, const std::string* processes_json) {
  // processes_json is inserted as it is and must already be JSON; a null pointer writes null.
  return "{\"success\":true,\"message\":" +
         JsonQuoted("View set to " + std::string(view), kRetrieverTextEscapes) +
         ",\"processes\":" + (processes_json != nullptr ? *processes_json : "null") + "}";
}

void LogBridgeError(std::string_view text) { LogServiceMain(LogLevel::ERROR, text); }

std::string HealthPredictions(const std::function<HardwareInventory()>& fetch_inventory,
                              const HealthPredictionSource& source) {
  LogHealth(LogLevel::INFO, "[HEALTH] Health predictions requested");
  if (!fetch_inventory) {
    // Logged at INFO although it reads as an error: the UI polls this route.
    LogHealth(LogLevel::INFO, "[HEALTH] ERROR: gRPC server not available");
    return std::string(kNotAvailable);
  }
  try {
    LogHealth(LogLevel::INFO, "[HEALTH] Getting inventory for component names...");
    // The inventory is fetched first. If it or any source call below throws a std::exception, the
    // outer handler returns an error body.
    const HardwareInventory inventory = fetch_inventory();
    const bool initializing = source.is_initializing();
    const std::int32_t seconds_until_ready = source.seconds_until_ready();
    const PredictionEnhancer::LearningStage stage = source.learning_stage();

    HealthPredictionSource::Alerts alerts;
    // While initialising, no alerts are asked for, and the list stays empty.
    if (!initializing) {
      try {
        LogHealth(LogLevel::INFO, "[HEALTH] Getting predictions from scientific predictor...");
        // A failure here is only logged: the document is still built, with no predictions.
        alerts = source.analyze_system_health();
        LogHealth(LogLevel::INFO,
                  "[HEALTH] Got " + std::to_string(alerts.size()) + " predictions");
      } catch (const std::exception& error) {
        LogHealth(LogLevel::ERROR, std::string("[HEALTH] Error getting predictions: ") +
                                       error.what());
      } catch (...) {
        LogHealth(LogLevel::ERROR, "[HEALTH] Unknown error getting predictions");
      }
    }

    std::string document;
    AppendHealthDocument(document, inventory, initializing, seconds_until_ready, stage, alerts);
    // The whole document is logged at INFO on every request.
    LogHealth(LogLevel::INFO, "[HEALTH] Returning response: " + document);
    return document;
  } catch (const std::exception& error) {
    LogHealth(LogLevel::ERROR, std::string("[HEALTH] Exception: ") + error.what());
    return ErrorBody(std::string("Failed to get health predictions: ") + error.what());
  }
}

}  // namespace retriever_text

// Every retriever gets fixed text. The per-kind process retrievers return the process fallback and
// ignore their number argument; all the others return the general fallback.
void BindFallbackRetrievers(GrpcBridge& bridge) {
  const auto general = [] { return std::string(retriever_text::kGeneralFallback); };
  const auto processes = [](std::uint32_t) {
    return std::string(retriever_text::kProcessFallback);
  };
  bridge.SetSensorsRetriever(general);
  bridge.SetProcessesRetriever(general);
  bridge.SetTelemetryRetriever(general);
  bridge.SetInventoryRetriever(general);
  bridge.SetNetworkTelemetryRetriever(general);
  bridge.SetHealthPredictionsRetriever(general);
  bridge.SetCpuProcessesRetriever(processes);
  bridge.SetMemoryProcessesRetriever(processes);
  bridge.SetGpuProcessesRetriever(processes);
  bridge.SetDiskProcessesRetriever(processes);
  bridge.SetNetworkProcessesRetriever(processes);
  bridge.SetSystemStatusRetriever(general);
  bridge.SetCheStatusRetriever(general);
  bridge.SetCheStatisticsRetriever(general);
  bridge.SetCheLearningProgressRetriever(general);
  bridge.SetCheV2EnsembleRetriever(general);
  bridge.SetCheV2PipelineRetriever(general);
  bridge.SetCheV2ThresholdsRetriever(general);
  bridge.SetCheV2FeedbackRetriever(general);
}

}  // namespace kestrune::service
