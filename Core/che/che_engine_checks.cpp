#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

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
constexpr double kDetectorThreshold = 0.5;
constexpr double kMinConfidence = 0.1;
constexpr double kMaxConfidence = 0.99;
// A gated check fires at most once a minute per key.
constexpr std::chrono::seconds kGateInterval{60};
constexpr double kBytesPerMegabyte = 1048576.0;

double ClampConfidence(double confidence) {
  if (confidence > kMaxConfidence) return kMaxConfidence;
  if (confidence < kMinConfidence) return kMinConfidence;
  return confidence;
}

std::string Severity(double score) { return score > 0.3 ? "medium" : "low"; }

}  // namespace

void CHEEngine::RunPotentialAnomalyChecks(const TelemetryData& data,
                                          const std::string& component_key,
                                          const std::string& /*metric_key*/,
                                          const std::string& state_label, double lstm_score) {
  if (!anomaly_detector_) return;
  const std::string& type = data.component_type;
  const std::string& id = data.component_id;
  const std::string& metric = data.metric_name;
  const double v = data.value;
  const auto N = [](double x) { return IntegerText(x); };

  // Common ending of a check that fires. `gate` names the gate key to set
  // to `started` just before the anomaly is stored.
  const auto finish = [&](PotentialAnomaly a, const std::optional<std::string>& gate,
                          Clock::SteadyTime started) {
    a.id = GenerateAnomalyId();
    a.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      clock_.WallNow().time_since_epoch())
                      .count();
    a.alert_threshold = kDetectorThreshold;
    a.distance_to_threshold = kDetectorThreshold - a.score;
    a.escalating = false;
    a.confidence = ClampConfidence(a.confidence);
    a.metric = metric;
    if (gate) {
      std::lock_guard lock(potential_anomalies_mutex_);
      detector_last_hits_[*gate] = started;
    }
    StorePotentialAnomaly(a);
  };
  // Whether the gate key held back a finding within the last minute.
  const auto gated = [&](const std::string& key, Clock::SteadyTime now) {
    std::lock_guard lock(potential_anomalies_mutex_);
    const auto it = detector_last_hits_.find(key);
    return it != detector_last_hits_.end() &&
           std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kGateInterval;
  };

  // Check 1: LSTM pattern.
  if (lstm_score > kLstmLow && lstm_score <= kLstmHigh) {
    PotentialAnomaly a;
    a.source = "LSTM_AUTOENCODER";
    a.component = type;
    a.component_id = id;
    a.score = lstm_score / 100.0;
    a.severity = lstm_score > 40 ? "medium" : "low";

    const ComponentBaseline b = GetContextualBaseline(component_key, metric, state_label);
    const bool has_normal = b.count > 10;
    // " (current: v, normal: m)" with the closing text, or without the
    // normal part on a young baseline.
    const auto info = [&](const std::string& closing) {
      return " (current: " + N(v) + (has_normal ? ", normal: " + N(b.mean) : "") + closing;
    };
    std::string detail;
    if (type == "Process") {
      const bool process_normal = has_normal && b.mean >= 0;
      std::string current;
      if (metric == "cpu_usage") {
        current = " (current: " + N(v) + "%" +
                  (process_normal ? ", normal: " + N(b.mean) + "%)" : ")");
      } else if (metric == "memory_mb") {
        current = " (current: " + N(v) + " MB" +
                  (process_normal ? ", normal: " + N(b.mean) + " MB)" : ")");
      }
      if (metric == "pid") {
        detail = id == "System interrupts" || id == "System Idle Process"
                     ? "system-level activity pattern anomaly"
                     : "abnormal behavior pattern for " + id;
      } else if (metric == "cpu_usage") {
        detail = id == "System interrupts"
                     ? "interrupt handling overhead" + current +
                           " - check Device Manager for problematic drivers"
                     : id + " CPU usage" + current;
      } else if (metric == "memory_mb") {
        detail = "memory usage for " + id + current;
      } else {
        detail = metric + " for " + id;
      }
    } else if (type == "CPU") {
      if (metric == "utilization_percent") {
        detail = "CPU utilization" + info(")") + "%";
        if (v > 90) detail += " - system under heavy load";
      } else if (metric == "temperature") {
        detail = "CPU temperature" + info(")") + "??C";
        if (v > 80) detail += " - thermal throttling risk";
      } else {
        detail = "CPU " + metric + info(")");
      }
    } else if (type == "Memory") {
      if (metric == "utilization_percent") {
        detail = "memory utilization" + info(")") + "%";
        if (v > 90) {
          detail += " - critical memory pressure";
        } else if (v > 80) {
          detail += " - high memory usage";
        }
      } else if (metric == "available_mb") {
        detail = "available memory" + info(")") + " MB";
        if (v < 500) detail += " - low memory warning";
      } else {
        detail = "memory " + metric + info(")");
      }
    } else if (type == "GPU") {
      if (metric == "utilization_percent") {
        detail = "GPU utilization" + info(")") + "%";
        if (v > 95) detail += " - GPU at maximum capacity";
      } else if (metric == "temperature") {
        detail = "GPU temperature" + info(")") + "??C";
        if (v > 85) detail += " - thermal limit approaching";
      } else if (metric == "memory_used_mb") {
        detail = "GPU memory usage" + info(")") + " MB";
      } else {
        detail = "GPU " + metric + info(")");
      }
    } else if (type == "Disk") {
      if (metric == "queue_length") {
        detail = "disk queue length for " + id + info(")");
        if (v > 10) detail += " - disk bottleneck detected";
      } else if (metric == "response_time_ms") {
        detail = "disk response time for " + id + info(")") + " ms";
        if (v > 100) detail += " - slow disk performance";
      } else if (metric == "utilization_percent") {
        detail = "disk utilization for " + id + info(")") + "%";
        if (v > 95) detail += " - disk saturated";
      } else {
        detail = "disk " + metric + " for " + id + info(")");
      }
    } else if (type == "Network") {
      if (metric == "bytes_sent" || metric == "bytes_recv") {
        const double mb = v / kBytesPerMegabyte;
        detail = "network traffic on " + id + " (" + N(mb) + " MB/s)";
        if (mb > 100) detail += " - high network activity";
      } else if (metric == "packets_lost") {
        detail = "packet loss on " + id + info(")");
        if (v > 0) detail += " - network quality issue";
      } else {
        detail = "network " + metric + " for " + id + info(")");
      }
    } else {
      detail = metric + " for " + type + " " + id;
    }

    const bool interrupts = id == "System interrupts";
    const std::string culprit = interrupts ? IdentifyTopProcess() : "";

    if (type == "Process" && interrupts) {
      if (!culprit.empty()) {
        a.description = culprit + (lstm_score > 30 ? ": High resource usage detected"
                                                   : ": Abnormal behavior pattern detected");
        a.component_id = culprit;
      } else {
        a.description = lstm_score > 30 ? "System: High resource activity detected - checking for cause"
                                        : "System: Abnormal pattern detected - identifying source";
      }
    } else if (type == "Process" && (metric == "cpu_usage" || metric == "memory_mb")) {
      const ComponentBaseline b2 = GetContextualBaseline(component_key, metric, state_label);
      const bool normal2 = b2.count > 10 && b2.mean >= 0;
      if (metric == "cpu_usage") {
        const std::string j = normal2 ? " (current: " + N(v) + "%, normal: " + N(b2.mean) + "%)"
                                      : " (" + N(v) + "%)";
        a.description = id + (v > 80   ? ": Excessive CPU usage"
                              : v > 50 ? ": High CPU usage"
                                       : ": Unusual CPU pattern") +
                        j;
      } else {
        const std::string j = normal2
                                  ? " (current: " + N(v) + " MB, normal: " + N(b2.mean) + " MB)"
                                  : " (" + N(v) + " MB)";
        a.description = id + (v > 2000   ? ": Excessive memory usage"
                              : v > 1000 ? ": High memory usage"
                                         : ": Memory anomaly") +
                        j;
      }
    } else if (type == "Process") {
      a.description = id + ": " + detail;
    } else {
      a.description = (lstm_score > 40   ? "Significant anomaly: "
                       : lstm_score > 20 ? "Unusual pattern: "
                                         : "Deviation detected: ") +
                      detail;
    }

    const ComponentBaseline b3 = GetContextualBaseline(component_key, metric, state_label);
    const double samples = static_cast<double>(total_samples_.load());
    a.confidence = std::min(samples / 10000.0, 1.0) * 0.3 +
                   std::min(lstm_score / 50.0, 1.0) * 0.4 +
                   std::min(samples / 100000.0 + 0.6, 0.95) * 0.2 +
                   (b3.count > 100 ? 0.1 : b3.count / 1000.0);

    if (interrupts) {
      const std::string name = culprit.empty() ? "System interrupts" : culprit;
      if (culprit.empty()) {
        a.signals.push_back("System resource pattern anomaly detected");
        if (lstm_score > 30) {
          a.signals.push_back("Multiple processes may be involved");
          a.signals.push_back("Check Task Manager for high resource usage");
        }
      } else {
        a.signals.push_back("Process " + name + " showing unusual behavior");
        a.signals.push_back("Resource usage pattern changed from baseline");
        if (lstm_score > 30) {
          a.signals.push_back("Check if " + name + " is responding normally");
          a.signals.push_back("Consider restarting " + name + " if issue persists");
        }
      }
    } else if (type == "Process") {
      if (metric == "cpu_usage" && v > 30) a.signals.push_back("Process using " + N(v) + "% CPU");
      if (metric == "memory_mb" && v > 500) a.signals.push_back("Memory usage: " + N(v) + " MB");
    } else if (type == "CPU") {
      if (metric == "utilization_percent") {
        a.signals.push_back("CPU load: " + N(v) + "%");
        if (v > 80) a.signals.push_back("Check for runaway processes");
      } else if (metric == "temperature" && v > 70) {
        a.signals.push_back("Temperature: " + N(v) + "??C");
        a.signals.push_back("Check cooling system");
      }
    } else if (type == "Memory") {
      if (metric == "utilization_percent" && v > 80) {
        a.signals.push_back("Memory usage: " + N(v) + "%");
        a.signals.push_back("Consider closing applications or adding RAM");
      } else if (metric == "available_mb" && v < 1000) {
        a.signals.push_back("Only " + N(v) + " MB available");
      }
    } else if (type == "GPU") {
      if (metric == "utilization_percent" && v > 90) {
        a.signals.push_back("GPU load: " + N(v) + "%");
        a.signals.push_back("Heavy graphics workload detected");
      } else if (metric == "temperature" && v > 80) {
        a.signals.push_back("GPU temp: " + N(v) + "??C");
      }
    } else if (type == "Disk") {
      if (metric == "utilization_percent" && v > 90) {
        a.signals.push_back("Disk " + id + " at " + N(v) + "% utilization");
      } else if (metric == "queue_length" && v > 5) {
        a.signals.push_back("Disk queue: " + N(v) + " operations pending");
      }
    } else if (type == "Network") {
      if (metric == "bytes_sent" || metric == "bytes_recv") {
        a.signals.push_back("Traffic: " + N(v / kBytesPerMegabyte) + " MB/s");
      }
    }
    if (lstm_score > 40) {
      a.signals.push_back("Significant pattern deviation (" + N(lstm_score) + "% anomaly score)");
    } else if (lstm_score > 20) {
      a.signals.push_back("Moderate pattern deviation (" + N(lstm_score) + "% anomaly score)");
    } else {
      a.signals.push_back("Minor pattern deviation detected");
    }
    finish(std::move(a), std::nullopt, Clock::SteadyTime{});
  }

  // Check 2: thermal.
  if ((type == "CPU" || type == "GPU") && metric == "temperature") {
    const auto started = clock_.SteadyNow();
    const std::string gate = type + "_thermal";
    if (!gated(gate, started)) {
      const ComponentBaseline b = GetContextualBaseline(component_key, metric, state_label);
      const double p = (v - b.mean) / b.mean * 100.0;
      if (p >= 10 && p <= 50 && v < 85) {
        PotentialAnomaly a;
        a.source = "Thermal";
        a.component = type;
        a.component_id = id;
        a.score = std::min(p / 100.0, 0.5);
        a.description = type + " temperature elevated: " + N(v) + "C (" + N(p) + "% above normal)";
        double confidence = std::min(b.count / 1000.0, 1.0) * 0.3 + std::min(p / 100.0, 0.4) + 0.2;
        if (b.window.size() >= 4) {
          const auto hot = std::count_if(b.window.begin(), b.window.end(),
                                         [&](double x) { return x > 1.1 * b.mean; });
          confidence += 0.1 * static_cast<double>(hot) / static_cast<double>(b.window.size());
        }
        a.confidence = confidence;
        a.severity = Severity(a.score);
        a.signals = {"Temperature: " + N(v) + "C vs normal " + N(b.mean) + "C"};
        finish(std::move(a), gate, started);
      }
    }
  }

  // Check 3: memory.
  if (type == "Memory" && metric == "utilization_percent") {
    const auto started = clock_.SteadyNow();
    const std::string gate = "memory_usage";
    if (!gated(gate, started) && v >= 70 && v <= 90) {
      PotentialAnomaly a;
      a.source = "Memory";
      a.component = type;
      a.component_id = id;
      a.score = (v - 70) / 40;
      a.description = "Memory usage elevated: " + N(v) + "% utilization";
      const ComponentBaseline b = GetContextualBaseline("Memory", metric, state_label);
      a.confidence = a.score * 0.3 +
                     (b.std_dev > 0 ? std::min(std::fabs(v - b.mean) / b.std_dev / 10, 0.4) : 0.0) +
                     std::min(b.count / 1000.0, 1.0) * 0.2 +
                     (current_metrics_.cpu_usage > 70 ? 0.1 : 0.0);
      a.severity = Severity(a.score);
      a.signals = {"Memory utilization: " + N(v) + "%"};
      finish(std::move(a), gate, started);
    }
  }

  // Check 4: disk (no gate).
  if (type == "Disk") {
    std::string text;
    double score = 0.0;
    if (metric == "queue_length" && v >= 5 && v <= 20) {
      text = "Disk queue length elevated: " + N(v);
      score = std::min(v / 40, 0.5);
    } else if (metric == "response_time" && v >= 50 && v <= 200) {
      text = "Disk response time elevated: " + N(v) + "ms";
      score = std::min((v - 50) / 300, 0.5);
    }
    if (!text.empty()) {
      PotentialAnomaly a;
      a.source = "Storage";
      a.component = type;
      a.component_id = id;
      a.score = score;
      a.description = text + " on " + id;
      const ComponentBaseline b = GetContextualBaseline(id, "io_rate", state_label);
      a.confidence = score * 0.35 +
                     (b.count > 10 && b.max > 0 ? std::min((v / (b.mean + 0.001) - 1) / 5, 0.35)
                                                : 0.0) +
                     std::min(b.count / 500.0, 1.0) * 0.2 + (b.variance > 1000 ? 0.1 : 0.05);
      a.severity = Severity(score);
      a.signals = {metric + ": " + FixedText(v)};
      finish(std::move(a), std::nullopt, Clock::SteadyTime{});
    }
  }

  // Check 5: network.
  if (type == "Network") {
    const auto started = clock_.SteadyNow();
    const std::string gate = "network_" + metric;
    if (!gated(gate, started)) {
      const ComponentBaseline b = GetContextualBaseline(component_key, metric, state_label);
      std::string text;
      double score = 0.0;
      if ((metric == "download_mbps" || metric == "upload_mbps") && b.mean > 0) {
        const double ratio = v / b.mean;
        if (ratio >= 2 && ratio <= 5 && v >= 10) {
          text = "Network " + metric + " spike: " + N(v) + " Mbps (" + N(ratio) + "x normal)";
          score = std::min((ratio - 2) / 6, 0.5);
        }
      } else if (metric == "packet_loss_percent" && v >= 1 && v <= 5) {
        text = "Network packet loss detected: " + FixedText(v) + "%";
        score = v / 10;
      }
      if (!text.empty()) {
        PotentialAnomaly a;
        a.source = "Network";
        a.component = type;
        a.component_id = id;
        a.score = score;
        a.description = text + " on " + id;
        a.confidence = 0.65;
        a.severity = Severity(score);
        a.signals = {metric + ": " + FixedText(v)};
        if (b.mean > 0) a.signals.push_back("Baseline: " + N(b.mean));
        finish(std::move(a), gate, started);
      }
    }
  }
}

}  // namespace Kestrune::CHE
