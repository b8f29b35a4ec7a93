/*
 * Builds "potential anomaly" records for one telemetry sample from five independent checks, each
 * of which filters the sample by component type and metric, scores it, and words a description and
 * signal lines. RunPotentialAnomalyChecks runs the pattern check only for LSTM scores in its
 * window, then always runs the thermal, memory, disk and network checks. Each check that fires
 * passes its record to FinishPotentialAnomaly, which stamps the id, time and threshold, clamps
 * confidence and stores it. The thermal, memory and network checks share detector_last_hits_, read
 * by IsDetectorGated before any work and written by FinishPotentialAnomaly, both under
 * potential_anomalies_mutex_.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/number_text.h"

// The five potential-anomaly checks of one record (stage 13 of the
// per-sample pipeline): LSTM pattern, thermal, memory, disk and network.

namespace Kestrune::CHE {

namespace {

using kestrune::platform::Clock;

// Check 1 fires for scores in (5, 50]; above that the score is a model
// signal of the pipeline instead.
constexpr double kLstmLow = 5.0;
constexpr double kLstmHigh = 50.0;
// The alert threshold of every record; each check here keeps its score at or below 0.5, so
// distance_to_threshold is never negative for them.
constexpr double kDetectorThreshold = 0.5;
// Bounds for ClampConfidence, so a finished record's confidence always lies in [0.1, 0.99].
constexpr double kMinConfidence = 0.1;
constexpr double kMaxConfidence = 0.99;
// A gated check fires at most once a minute per key.
constexpr std::chrono::seconds kGateInterval{60};
// Two to the twentieth: the divisor for the kMegabytes reading scale.
constexpr double kBytesPerMegabyte = 1048576.0;
// The process id that the pattern check words from the top process, not from the rule tables.
constexpr std::string_view kInterruptsId = "System interrupts";

// Example: a computed confidence of 1.05 becomes 0.99, and 0.04 becomes 0.1.
double ClampConfidence(double confidence) {
  if (confidence > kMaxConfidence) return kMaxConfidence;
  if (confidence < kMinConfidence) return kMinConfidence;
  return confidence;
}

// Strictly above 0.3 is medium, so a score of exactly 0.3 stays low.
std::string Severity(double score) { return score > 0.3 ? "medium" : "low"; }

// --- Wording of the pattern check ------------------------------------------
//
// The pattern check words its finding from tables of rules keyed by
// component type and metric. A rule's text names the record's parts in
// braces: {type}, {id}, {metric}, {v} (the rule's reading, cut toward zero)
// and {info} (" (current: v, normal: m)", without the normal part while the
// baseline is young).

// When a rule applies, by its reading against its limit.
enum class ReadingTest { kAlways, kAbove, kBelow };

// The reading a rule shows and tests: the value itself, or a byte count in
// megabytes.
enum class ReadingScale { kValue, kMegabytes };

// Short names that keep the rule tables below on one line per entry.
constexpr ReadingTest kWhenAbove = ReadingTest::kAbove;
constexpr ReadingTest kWhenBelow = ReadingTest::kBelow;
constexpr ReadingScale kInMegabytes = ReadingScale::kMegabytes;

struct ReadingLimit {
  // The default kAlways passes every reading and ignores limit, so an empty bound {} always
  // applies.
  ReadingTest test = ReadingTest::kAlways;
  double limit = 0.0;
};

// A text that a reading earns by passing its limit.
struct LimitedText {
  ReadingLimit bound;
  std::string_view text;  // empty: none
};

// The detail text of one component type and metric; an empty type or
// metric matches any. The first rule that matches words the record, and
// the first of its remarks that passes is appended.
struct PatternDetailRule {
  std::string_view type;
  std::string_view metric;
  std::string_view text;
  // Unused slots stay value-initialized with an empty text, which FirstPassingText skips.
  std::array<LimitedText, 2> remarks{};
  // The scale is applied before the limit tests and before {v} is filled in; {info} always shows
  // the raw value.
  ReadingScale scale = ReadingScale::kValue;
};

// Order matters: the first matching rule wins, so each exact metric precedes its type-wide entry,
// and the final all-empty rule matches every record, which means PatternDetail always finds a
// rule. Remarks are tried in order, so the higher limit must come first: memory at 95 earns
// "critical memory pressure", not "high memory usage".
constexpr std::array kPatternDetailRules = {
    PatternDetailRule{"Process", "pid", "abnormal behavior pattern for {id}"},
    PatternDetailRule{"Process", "", "{metric} for {id}"},
    PatternDetailRule{"CPU", "utilization_percent", "CPU utilization{info}%",
                      {{{{kWhenAbove, 90}, " - system under heavy load"}}}},
    PatternDetailRule{"CPU", "temperature", "CPU temperature{info}??C",
                      {{{{kWhenAbove, 80}, " - thermal throttling risk"}}}},
    PatternDetailRule{"CPU", "", "CPU {metric}{info}"},
    PatternDetailRule{"Memory", "utilization_percent", "memory utilization{info}%",
                      {{{{kWhenAbove, 90}, " - critical memory pressure"},
                        {{kWhenAbove, 80}, " - high memory usage"}}}},
    PatternDetailRule{"Memory", "available_mb", "available memory{info} MB",
                      {{{{kWhenBelow, 500}, " - low memory warning"}}}},
    PatternDetailRule{"Memory", "", "memory {metric}{info}"},
    PatternDetailRule{"GPU", "utilization_percent", "GPU utilization{info}%",
                      {{{{kWhenAbove, 95}, " - GPU at maximum capacity"}}}},
    PatternDetailRule{"GPU", "temperature", "GPU temperature{info}??C",
                      {{{{kWhenAbove, 85}, " - thermal limit approaching"}}}},
    PatternDetailRule{"GPU", "memory_used_mb", "GPU memory usage{info} MB"},
    PatternDetailRule{"GPU", "", "GPU {metric}{info}"},
    PatternDetailRule{"Disk", "queue_length", "disk queue length for {id}{info}",
                      {{{{kWhenAbove, 10}, " - disk bottleneck detected"}}}},
    PatternDetailRule{"Disk", "response_time_ms", "disk response time for {id}{info} ms",
                      {{{{kWhenAbove, 100}, " - slow disk performance"}}}},
    PatternDetailRule{"Disk", "utilization_percent", "disk utilization for {id}{info}%",
                      {{{{kWhenAbove, 95}, " - disk saturated"}}}},
    PatternDetailRule{"Disk", "", "disk {metric} for {id}{info}"},
    PatternDetailRule{"Network", "bytes_sent", "network traffic on {id} ({v} MB/s)",
                      {{{{kWhenAbove, 100}, " - high network activity"}}}, kInMegabytes},
    PatternDetailRule{"Network", "bytes_recv", "network traffic on {id} ({v} MB/s)",
                      {{{{kWhenAbove, 100}, " - high network activity"}}}, kInMegabytes},
    PatternDetailRule{"Network", "packets_lost", "packet loss on {id}{info}",
                      {{{{kWhenAbove, 0}, " - network quality issue"}}}},
    PatternDetailRule{"Network", "", "network {metric} for {id}{info}"},
    PatternDetailRule{"", "", "{metric} for {type} {id}"},
};

// One signal line of one component type and metric. Every rule that
// matches and passes adds its line, in table order.
struct PatternSignalRule {
  std::string_view type;
  std::string_view metric;
  LimitedText line;
  ReadingScale scale = ReadingScale::kValue;
};

// These rules use exact matching on both type and metric, so an empty key here would match
// nothing. Rules sharing a key each add their own line: CPU utilization 85 adds both "CPU load"
// and "Check for runaway processes".
constexpr std::array kPatternSignalRules = {
    PatternSignalRule{"Process", "cpu_usage", {{kWhenAbove, 30}, "Process using {v}% CPU"}},
    PatternSignalRule{"Process", "memory_mb", {{kWhenAbove, 500}, "Memory usage: {v} MB"}},
    PatternSignalRule{"CPU", "utilization_percent", {{}, "CPU load: {v}%"}},
    PatternSignalRule{"CPU", "utilization_percent",
                      {{kWhenAbove, 80}, "Check for runaway processes"}},
    PatternSignalRule{"CPU", "temperature", {{kWhenAbove, 70}, "Temperature: {v}??C"}},
    PatternSignalRule{"CPU", "temperature", {{kWhenAbove, 70}, "Check cooling system"}},
    PatternSignalRule{"Memory", "utilization_percent", {{kWhenAbove, 80}, "Memory usage: {v}%"}},
    PatternSignalRule{"Memory", "utilization_percent",
                      {{kWhenAbove, 80}, "Consider closing applications or adding RAM"}},
    PatternSignalRule{"Memory", "available_mb", {{kWhenBelow, 1000}, "Only {v} MB available"}},
    PatternSignalRule{"GPU", "utilization_percent", {{kWhenAbove, 90}, "GPU load: {v}%"}},
    PatternSignalRule{"GPU", "utilization_percent",
                      {{kWhenAbove, 90}, "Heavy graphics workload detected"}},
    PatternSignalRule{"GPU", "temperature", {{kWhenAbove, 80}, "GPU temp: {v}??C"}},
    PatternSignalRule{"Disk", "utilization_percent",
                      {{kWhenAbove, 90}, "Disk {id} at {v}% utilization"}},
    PatternSignalRule{"Disk", "queue_length",
                      {{kWhenAbove, 5}, "Disk queue: {v} operations pending"}},
    PatternSignalRule{"Network", "bytes_sent", {{}, "Traffic: {v} MB/s"}, kInMegabytes},
    PatternSignalRule{"Network", "bytes_recv", {{}, "Traffic: {v} MB/s"}, kInMegabytes},
};

// The description of a process's own CPU or memory usage: the first band
// the value passes, else the last text; the unit follows every number.
struct ProcessUsageRule {
  std::string_view metric;
  std::string_view unit;
  // Tried in order with strict comparisons: cpu_usage 60 fails the 80 band, passes the 50 band and
  // reads ": High CPU usage"; cpu_usage 30 passes neither and gets the otherwise text.
  std::array<LimitedText, 2> bands;
  std::string_view otherwise;
};

constexpr std::array kProcessUsageRules = {
    ProcessUsageRule{"cpu_usage",
                     "%",
                     {{{{kWhenAbove, 80}, ": Excessive CPU usage"},
                       {{kWhenAbove, 50}, ": High CPU usage"}}},
                     ": Unusual CPU pattern"},
    ProcessUsageRule{"memory_mb",
                     " MB",
                     {{{{kWhenAbove, 2000}, ": Excessive memory usage"},
                       {{kWhenAbove, 1000}, ": High memory usage"}}},
                     ": Memory anomaly"},
};

// Both limits are strict: memory utilization of exactly 90 fails the 90 remark and falls to the 80
// one.
bool ReadingPasses(const ReadingLimit& bound, double reading) {
  switch (bound.test) {
    case ReadingTest::kAbove:
      return reading > bound.limit;
    case ReadingTest::kBelow:
      return reading < bound.limit;
    case ReadingTest::kAlways:
      break;
  }
  // Reached only for kAlways.
  return true;
}

double ScaledReading(ReadingScale scale, double value) {
  // Example: 104857600 bytes reads as 100 MB, which does not pass the "above 100" network remark.
  return scale == ReadingScale::kMegabytes ? value / kBytesPerMegabyte : value;
}

// Returns an empty view when no text passes, which callers append as nothing or replace with a
// fallback.
std::string_view FirstPassingText(const std::array<LimitedText, 2>& texts, double reading) {
  for (const LimitedText& limited : texts) {
    if (!limited.text.empty() && ReadingPasses(limited.bound, reading)) return limited.text;
  }
  return {};
}

bool RuleKeyMatches(std::string_view rule_key, const std::string& key) {
  // An empty rule key is the wildcard of the detail and process tables.
  return rule_key.empty() || rule_key == key;
}

// The parts of a record that the rule texts name.
struct PatternTextParts {
  // References only: a parts value must not outlive the record and baseline it was made from.
  const std::string& type;
  const std::string& id;
  const std::string& metric;
  double value;
  // The baseline mean for {info}; null while the baseline is young.
  const double* normal;
};

PatternTextParts PatternPartsOf(const CHEEngine::TelemetryData& data,
                                const CHEEngine::ComponentBaseline& baseline) {
  // Ten samples or fewer count as young, and {info} then omits the normal part.
  return {data.component_type, data.component_id, data.metric_name, data.value,
          baseline.count > 10 ? &baseline.mean : nullptr};
}

// The rule text with its parts filled in.
std::string ExpandPatternText(std::string_view text, const PatternTextParts& parts,
                              double reading) {
  // The {info} part is written into the buffer's own storage, not the heap.
  fmt::memory_buffer info;
  // The {info} text is built even for rules that never name it; fmt ignores named arguments a text
  // does not use.
  fmt::format_to(std::back_inserter(info), " (current: {}", TruncatedInteger(parts.value));
  if (parts.normal != nullptr) {
    fmt::format_to(std::back_inserter(info), ", normal: {}", TruncatedInteger(*parts.normal));
  }
  info.push_back(')');
  // The texts are not compile-time format strings, hence fmt::runtime; any brace in a rule text
  // must name one of these five arguments, or fmt throws format_error at this call.
  return fmt::format(fmt::runtime(text), fmt::arg("type", parts.type), fmt::arg("id", parts.id),
                     fmt::arg("metric", parts.metric), fmt::arg("v", TruncatedInteger(reading)),
                     fmt::arg("info", std::string_view(info.data(), info.size())));
}

// What the record is, with its values and the remark its reading earns.
std::string PatternDetail(const PatternTextParts& parts) {
  for (const PatternDetailRule& rule : kPatternDetailRules) {
    if (!RuleKeyMatches(rule.type, parts.type) || !RuleKeyMatches(rule.metric, parts.metric)) {
      continue;
    }
    // A megabyte rule shows {v} in MB while the value itself stays in bytes.
    const double reading = ScaledReading(rule.scale, parts.value);
    std::string detail = ExpandPatternText(rule.text, parts, reading);
    // Appends nothing when no remark passes.
    detail += FirstPassingText(rule.remarks, reading);
    return detail;
  }
  // Unreached while the table ends with its catch-all rule.
  return {};
}

void AddRecordSignals(std::vector<std::string>& signals, const PatternTextParts& parts) {
  for (const PatternSignalRule& rule : kPatternSignalRules) {
    // Unlike the detail table, no wildcard: both keys must be equal.
    if (rule.type != parts.type || rule.metric != parts.metric) continue;
    const double reading = ScaledReading(rule.scale, parts.value);
    if (ReadingPasses(rule.line.bound, reading)) {
      signals.push_back(ExpandPatternText(rule.line.text, parts, reading));
    }
  }
}

// Returns null for any metric other than cpu_usage and memory_mb, sending DescribePattern to its
// other branches.
const ProcessUsageRule* FindProcessUsageRule(const std::string& metric) {
  for (const ProcessUsageRule& rule : kProcessUsageRules) {
    if (rule.metric == metric) return &rule;
  }
  return nullptr;
}

// "<id>: <band> (current: v, normal: m)", or "<id>: <band> (v)" without a
// usable normal.
std::string ProcessUsageDescription(const ProcessUsageRule& rule, const std::string& id, double v,
                                    const CHEEngine::ComponentBaseline& usual) {
  const std::string_view band = FirstPassingText(rule.bands, v);
  std::string text = id;
  text += band.empty() ? rule.otherwise : band;
  // The normal part needs both a baseline of more than ten samples and a non-negative mean;
  // otherwise only the current value is shown in parentheses.
  if (usual.count > 10 && usual.mean >= 0) {
    text += " (current: " + IntegerText(v);
    text += rule.unit;
    text += ", normal: " + IntegerText(usual.mean);
    text += rule.unit;
  } else {
    text += " (" + IntegerText(v);
    text += rule.unit;
  }
  text += ")";
  return text;
}

// The description of a pattern on "System interrupts": the process that
// drives the load when one is known.
std::string InterruptsDescription(const std::string& culprit, double lstm_score) {
  // The culprit is empty when no top process was found, or always for a non-interrupts id.
  if (!culprit.empty()) {
    // Scores above 30 get the stronger wording, both here and in the signals below.
    return culprit + (lstm_score > 30 ? ": High resource usage detected"
                                      : ": Abnormal behavior pattern detected");
  }
  return lstm_score > 30 ? "System: High resource activity detected - checking for cause"
                         : "System: Abnormal pattern detected - identifying source";
}

void AddInterruptsSignals(std::vector<std::string>& signals, const std::string& culprit,
                          double lstm_score) {
  // Without a culprit the signals stay generic, two extra lines above score 30.
  if (culprit.empty()) {
    signals.push_back("System resource pattern anomaly detected");
    if (lstm_score > 30) {
      signals.push_back("Multiple processes may be involved");
      signals.push_back("Check Task Manager for high resource usage");
    }
    return;
  }
  // With a culprit every line names it; restart advice is added only above score 30.
  signals.push_back("Process " + culprit + " showing unusual behavior");
  signals.push_back("Resource usage pattern changed from baseline");
  if (lstm_score > 30) {
    signals.push_back("Check if " + culprit + " is responding normally");
    signals.push_back("Consider restarting " + culprit + " if issue persists");
  }
}

const char* PatternStrength(double lstm_score) {
  // Example: 45 gives "Significant anomaly: ", 25 "Unusual pattern: ", and 10 "Deviation detected:
  // ".
  if (lstm_score > 40) return "Significant anomaly: ";
  if (lstm_score > 20) return "Unusual pattern: ";
  return "Deviation detected: ";
}

// Uses the same 40 and 20 cut points as PatternStrength, so the prefix and this signal always
// agree in strength.
std::string PatternDeviationSignal(double lstm_score) {
  if (lstm_score > 40) {
    return "Significant pattern deviation (" + IntegerText(lstm_score) + "% anomaly score)";
  }
  if (lstm_score > 20) {
    return "Moderate pattern deviation (" + IntegerText(lstm_score) + "% anomaly score)";
  }
  return "Minor pattern deviation detected";
}

}  // namespace

void CHEEngine::RunPotentialAnomalyChecks(const TelemetryData& data,
                                          const std::string& component_key,
                                          const std::string& /*metric_key*/,
                                          const std::string& state_label, double lstm_score) {
  // Without a detector no check runs, not even the ones that do not use it.
  if (!anomaly_detector_) return;
  // The other four checks run at any LSTM score; each filters the record by type and metric
  // itself.
  if (lstm_score > kLstmLow && lstm_score <= kLstmHigh) {
    RunPatternCheck(data, component_key, state_label, lstm_score);
  }
  RunThermalCheck(data, component_key, state_label);
  RunMemoryCheck(data, state_label);
  RunDiskCheck(data, state_label);
  RunNetworkCheck(data, component_key, state_label);
}

void CHEEngine::FinishPotentialAnomaly(PotentialAnomaly& anomaly, const std::string& metric,
                                       const std::string* gate, Clock::SteadyTime started) {
  // Each record gets a fresh random id, a wall time in whole seconds and the shared threshold,
  // whatever the check set.
  anomaly.id = GenerateAnomalyId();
  anomaly.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
          .count();
  anomaly.alert_threshold = kDetectorThreshold;
  anomaly.distance_to_threshold = kDetectorThreshold - anomaly.score;
  anomaly.escalating = false;
  // The clamp comes last, so every check may compute raw confidences outside [0.1, 0.99].
  anomaly.confidence = ClampConfidence(anomaly.confidence);
  anomaly.metric = metric;
  // Only gated checks pass a gate; the stamp is the steady time taken before gating, not the store
  // time.
  if (gate != nullptr) {
    std::lock_guard lock(potential_anomalies_mutex_);
    // The gate is stamped before storing, so a second sample for the same key inside the interval
    // is refused even while this one is still being stored.
    detector_last_hits_[*gate] = started;
  }
  StorePotentialAnomaly(anomaly);
}

bool CHEEngine::IsDetectorGated(const std::string& gate, Clock::SteadyTime now) {
  std::lock_guard lock(potential_anomalies_mutex_);
  const auto it = detector_last_hits_.find(gate);
  return it != detector_last_hits_.end() &&
         std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kGateInterval;
}

// Check 1: LSTM pattern.
void CHEEngine::RunPatternCheck(const TelemetryData& data, const std::string& component_key,
                                const std::string& state_label, double lstm_score) {
  PotentialAnomaly a;
  a.source = "LSTM_AUTOENCODER";
  a.component = data.component_type;
  a.component_id = data.component_id;
  // Example: an LSTM score of 30 gives a score of 0.3; the window caps the score at 0.5.
  a.score = lstm_score / 100.0;
  // This check uses its own cut at 40 rather than Severity's 0.3, so a score of 35 stays low here.
  a.severity = lstm_score > 40 ? "medium" : "low";

  const ComponentBaseline b = GetContextualBaseline(component_key, data.metric_name, state_label);
  const bool interrupts = data.component_id == kInterruptsId;
  // IdentifyTopProcess is only called for the interrupts id.
  const std::string culprit = interrupts ? IdentifyTopProcess() : "";
  // The interrupts description also needs the Process type, while the interrupts signals below
  // depend on the id alone.
  if (interrupts && data.component_type == "Process") {
    a.description = InterruptsDescription(culprit, lstm_score);
    // The record is attributed to the culprit process rather than to the interrupts id.
    if (!culprit.empty()) a.component_id = culprit;
  } else {
    a.description = DescribePattern(data, b, component_key, state_label, lstm_score);
  }
  a.confidence = PatternConfidence(component_key, data.metric_name, state_label, lstm_score);
  if (interrupts) {
    AddInterruptsSignals(a.signals, culprit, lstm_score);
  } else {
    AddRecordSignals(a.signals, PatternPartsOf(data, b));
  }
  a.signals.push_back(PatternDeviationSignal(lstm_score));
  // Ungated: an empty steady time is passed and never used.
  FinishPotentialAnomaly(a, data.metric_name, nullptr, Clock::SteadyTime{});
}

// The description of a pattern on anything but the "System interrupts"
// process.
std::string CHEEngine::DescribePattern(const TelemetryData& data, const ComponentBaseline& baseline,
                                       const std::string& component_key,
                                       const std::string& state_label, double lstm_score) {
  const PatternTextParts parts = PatternPartsOf(data, baseline);
  // Non-process records get a strength prefix on the table detail, e.g. "Unusual pattern: CPU
  // utilization ...".
  if (data.component_type != "Process") return PatternStrength(lstm_score) + PatternDetail(parts);
  // Process CPU and memory use their banded wording instead of the tables.
  if (const ProcessUsageRule* usage = FindProcessUsageRule(data.metric_name)) {
    const ComponentBaseline usual =
        GetContextualBaseline(component_key, data.metric_name, state_label);
    return ProcessUsageDescription(*usage, data.component_id, data.value, usual);
  }
  if (data.metric_name == "pid" && data.component_id == "System Idle Process") {
    return data.component_id + ": system-level activity pattern anomaly";
  }
  // Any other process metric takes the id, a colon and the table detail.
  return data.component_id + ": " + PatternDetail(parts);
}

double CHEEngine::PatternConfidence(const std::string& component_key, const std::string& metric,
                                    const std::string& state_label, double lstm_score) {
  // Confidence sums four weighted parts: sample maturity, LSTM score, a slow-growing floor and
  // baseline size.
  const ComponentBaseline b = GetContextualBaseline(component_key, metric, state_label);
  const double samples = static_cast<double>(total_samples_.load());
  // Example: 5000 total samples, LSTM score 25 and a 50-sample baseline give 0.15 + 0.2 + 0.13 +
  // 0.05 = 0.53. The baseline part reaches 0.1 at exactly 100 samples and stays there, so the sum
  // never exceeds 0.99.
  return std::min(samples / 10000.0, 1.0) * 0.3 + std::min(lstm_score / 50.0, 1.0) * 0.4 +
         std::min(samples / 100000.0 + 0.6, 0.95) * 0.2 +
         (b.count > 100 ? 0.1 : b.count / 1000.0);
}

// Check 2: thermal.
void CHEEngine::RunThermalCheck(const TelemetryData& data, const std::string& component_key,
                                const std::string& state_label) {
  const std::string& type = data.component_type;
  const std::string& metric = data.metric_name;
  // Only CPU and GPU temperatures are checked; each type has its own gate key.
  if (!((type == "CPU" || type == "GPU") && metric == "temperature")) return;
  const auto started = clock_.SteadyNow();
  const std::string gate = type + "_thermal";
  // The gate is checked before the baseline is fetched, so a gated sample costs one map lookup.
  if (IsDetectorGated(gate, started)) return;
  const ComponentBaseline b = GetContextualBaseline(component_key, metric, state_label);
  const double v = data.value;
  // p is the percent above the baseline mean; a zero mean gives an infinite or NaN p, which fails
  // the range test below, so no record is made.
  const double p = (v - b.mean) / b.mean * 100.0;
  // Fires only for a moderate rise below 85 degrees. Example: mean 60 and reading 72 give p = 20
  // and score 0.2.
  if (!(p >= 10 && p <= 50 && v < 85)) return;

  PotentialAnomaly a;
  a.source = "Thermal";
  a.component = type;
  a.component_id = data.component_id;
  a.score = std::min(p / 100.0, 0.5);
  a.description = type + " temperature elevated: " + IntegerText(v) + "C (" + IntegerText(p) +
                  "% above normal)";
  // Example for the reading above with a 500-sample baseline: 0.15 + 0.2 + 0.2 = 0.55 before the
  // window term.
  double confidence = std::min(b.count / 1000.0, 1.0) * 0.3 + std::min(p / 100.0, 0.4) + 0.2;
  // With at least four window values, up to 0.1 more is added for the share of values over 110% of
  // the mean.
  if (b.window.size() >= 4) {
    const auto hot = std::count_if(b.window.begin(), b.window.end(),
                                   [&](double x) { return x > 1.1 * b.mean; });
    confidence += 0.1 * static_cast<double>(hot) / static_cast<double>(b.window.size());
  }
  a.confidence = confidence;
  a.severity = Severity(a.score);
  a.signals = {"Temperature: " + IntegerText(v) + "C vs normal " + IntegerText(b.mean) + "C"};
  FinishPotentialAnomaly(a, metric, &gate, started);
}

// Check 3: memory.
void CHEEngine::RunMemoryCheck(const TelemetryData& data, const std::string& state_label) {
  const std::string& metric = data.metric_name;
  if (!(data.component_type == "Memory" && metric == "utilization_percent")) return;
  const auto started = clock_.SteadyNow();
  // One gate for all memory components, regardless of id.
  const std::string gate = "memory_usage";
  const double v = data.value;
  // Fires for 70 to 90 percent inclusive; outside that range nothing is recorded.
  if (IsDetectorGated(gate, started) || !(v >= 70 && v <= 90)) return;

  PotentialAnomaly a;
  a.source = "Memory";
  a.component = data.component_type;
  a.component_id = data.component_id;
  // Example: 80 percent gives (80 - 70) / 40 = 0.25, a low severity; 90 gives the maximum 0.5.
  a.score = (v - 70) / 40;
  a.description = "Memory usage elevated: " + IntegerText(v) + "% utilization";
  // The baseline is looked up under the fixed key "Memory", not under the record's component key.
  const ComponentBaseline b = GetContextualBaseline("Memory", metric, state_label);
  // The deviation term is zero when the baseline has no spread, which avoids dividing by a zero
  // std_dev.
  a.confidence = a.score * 0.3 +
                 (b.std_dev > 0 ? std::min(std::fabs(v - b.mean) / b.std_dev / 10, 0.4) : 0.0) +
                 std::min(b.count / 1000.0, 1.0) * 0.2 +
                 (current_metrics_.cpu_usage > 70 ? 0.1 : 0.0);
  a.severity = Severity(a.score);
  a.signals = {"Memory utilization: " + IntegerText(v) + "%"};
  FinishPotentialAnomaly(a, metric, &gate, started);
}

// Check 4: disk (no gate).
void CHEEngine::RunDiskCheck(const TelemetryData& data, const std::string& state_label) {
  // Every disk sample that falls in a range is recorded, with no rate limit.
  if (data.component_type != "Disk") return;
  const std::string& metric = data.metric_name;
  const std::string& id = data.component_id;
  const double v = data.value;
  std::string text;
  double score = 0.0;
  // Example: a queue of 12 gives min(12 / 40, 0.5) = 0.3, still low severity since Severity needs
  // more than 0.3.
  if (metric == "queue_length" && v >= 5 && v <= 20) {
    text = "Disk queue length elevated: " + IntegerText(v);
    score = std::min(v / 40, 0.5);
  } else if (metric == "response_time" && v >= 50 && v <= 200) {
    text = "Disk response time elevated: " + IntegerText(v) + "ms";
    score = std::min((v - 50) / 300, 0.5);
  }
  if (text.empty()) return;

  PotentialAnomaly a;
  a.source = "Storage";
  a.component = data.component_type;
  a.component_id = id;
  a.score = score;
  a.description = text + " on " + id;
  // The confidence baseline is the disk id's "io_rate" series, not the metric that fired.
  const ComponentBaseline b = GetContextualBaseline(id, "io_rate", state_label);
  a.confidence =
      score * 0.35 +
      (b.count > 10 && b.max > 0 ? std::min((v / (b.mean + 0.001) - 1) / 5, 0.35) : 0.0) +
      std::min(b.count / 500.0, 1.0) * 0.2 + (b.variance > 1000 ? 0.1 : 0.05);
  a.severity = Severity(score);
  a.signals = {metric + ": " + FixedText(v)};
  FinishPotentialAnomaly(a, metric, nullptr, Clock::SteadyTime{});
}

// Check 5: network.
void CHEEngine::RunNetworkCheck(const TelemetryData& data, const std::string& component_key,
                                const std::string& state_label) {
  if (data.component_type != "Network") return;
  const std::string& metric = data.metric_name;
  const auto started = clock_.SteadyNow();
  // Each network metric has its own gate, checked even for metrics none of the branches handle.
  const std::string gate = "network_" + metric;
  if (IsDetectorGated(gate, started)) return;
  const ComponentBaseline b = GetContextualBaseline(component_key, metric, state_label);
  const double v = data.value;
  std::string text;
  double score = 0.0;
  // Throughput spikes need a positive mean, so a fresh baseline never produces one.
  if ((metric == "download_mbps" || metric == "upload_mbps") && b.mean > 0) {
    const double ratio = v / b.mean;
    // Example: mean 8 and reading 32 give ratio 4 and score (4 - 2) / 6, about 0.33, a medium
    // severity; readings under 10 Mbps are ignored.
    if (ratio >= 2 && ratio <= 5 && v >= 10) {
      text = "Network " + metric + " spike: " + IntegerText(v) + " Mbps (" + IntegerText(ratio) +
             "x normal)";
      score = std::min((ratio - 2) / 6, 0.5);
    }
  } else if (metric == "packet_loss_percent" && v >= 1 && v <= 5) {
    text = "Network packet loss detected: " + FixedText(v) + "%";
    // Example: 3 percent loss gives 0.3, low severity; 5 percent gives the 0.5 maximum.
    score = v / 10;
  }
  if (text.empty()) return;

  PotentialAnomaly a;
  a.source = "Network";
  a.component = data.component_type;
  a.component_id = data.component_id;
  a.score = score;
  a.description = text + " on " + data.component_id;
  // Network confidence is fixed rather than computed from the baseline.
  a.confidence = 0.65;
  a.severity = Severity(score);
  a.signals = {metric + ": " + FixedText(v)};
  // The baseline line appears only when a positive mean exists.
  if (b.mean > 0) a.signals.push_back("Baseline: " + IntegerText(b.mean));
  FinishPotentialAnomaly(a, metric, &gate, started);
}

}  // namespace Kestrune::CHE
