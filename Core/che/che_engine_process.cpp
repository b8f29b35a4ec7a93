/*
 * Feeds per-process and SMART disk readings into the engine's analyzers, and turns cached process
 * samples into a JSON signature export. ProcessProcessData appends each reading to a bounded deque
 * guarded by process_samples_mutex_. ExportBehavioralSignatureJson later reads that deque to
 * average recent GPU use next to the signature collector's per-process averages. ProcessSMARTData
 * asks the failure predictor about a drive and, above a probability cut-off, files either an
 * early-warning potential anomaly or a full anomaly event. SetKnownProcesses rebuilds the
 * per-state sets of known process names under priors_mutex_ and sets when they expire.
 */
#include <algorithm>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"
#include "Core/che/cloud_exporter.h"
#include "Core/shared-utils/json_text.h"

namespace Kestrune::CHE {

using kestrune::JsonEscape;
using kestrune::SixDigitJsonNumber;

namespace {

// Cap on the sample deque: once it holds more than 100 samples, the oldest are popped from the
// front.
constexpr std::size_t kProcessSamples = 100;
// Process samples younger than this (100-ns ticks) give the GPU averages of
// the export.
constexpr std::int64_t kGpuWindowTicks = 12LL * 10'000'000LL;
// Ten million 100-ns ticks make one second, so dividing a tick count by this gives whole seconds,
// and multiplying seconds by it gives ticks.
constexpr std::int64_t kProcessTicksPerSecond = 10'000'000LL;

}  // namespace

// Static, so one counter is shared by every engine instance; its only use is to thin out the debug
// log of detector checks.
std::atomic<std::int64_t> CHEEngine::process_checks_{0};

void CHEEngine::ProcessProcessData(const std::string& process_name,
                                   const std::string& process_path, double cpu_percent,
                                   double memory, double disk_io, double network_io,
                                   double gpu_percent) {
  // Readings that arrive while the engine is stopped are dropped before any sample, signature or
  // detector is touched.
  if (!running_.load()) return;
  {
    std::lock_guard lock(process_samples_mutex_);
    // The sample is stamped in wall ticks so the export can compare it against a window measured
    // in the same unit; the trim loop below keeps the deque at kProcessSamples.
    process_samples_.push_back(ProcessSample{process_name, cpu_percent, memory, disk_io,
                                             network_io, gpu_percent,
                                             kestrune::platform::ToWallTicks(clock_.WallNow())});
    while (process_samples_.size() > kProcessSamples) process_samples_.pop_front();
  }
  // The collector gets the path but no GPU figure, so GPU use reaches the export only through the
  // sample deque.
  if (signature_collector_) {
    signature_collector_->RecordProcessBehavior(process_name, process_path, cpu_percent, memory,
                                                disk_io, network_io);
  }
  if (anomaly_detector_) {
    // The detector holds no statistics, so the check always answers
    // "normal"; it is counted and logged only.
    const DeviationResult r = anomaly_detector_->ClassifyDeviation(process_name + "_cpu",
                                                                   cpu_percent);
    // Pre-increment of the atomic gives each concurrent caller its own check number.
    const std::int64_t n = ++process_checks_;
    // Logs checks 1 through 100, then only every thousandth check (1000, 2000, and so on).
    if (n <= 100 || n % 1000 == 0) {
      LogChe(LogLevel::DEBUG, fmt::format("[ANOMALY DETECT] Process check #{} - {} CPU: {:g}%, "
                                          "Score: {:g}, Type: {}",
                                          n, process_name, cpu_percent, r.score, r.type));
    }
  }
}

void CHEEngine::ProcessSMARTData(const std::string& drive, std::int32_t reallocated_sectors,
                                 std::int32_t pending_sectors, std::int32_t uncorrectable_errors,
                                 std::int32_t crc_errors, std::int32_t power_on_hours,
                                 std::int32_t power_cycles, std::int32_t temperature_celsius) {
  // SMART readings are ignored while stopped or while the engine phase is below 1.
  if (!running_.load() || current_phase_.load() < 1) return;
  if (failure_predictor_) {
    SMARTData data;
    data.reallocated_sectors = reallocated_sectors;
    data.pending_sectors = pending_sectors;
    data.uncorrectable_errors = uncorrectable_errors;
    data.crc_errors = crc_errors;
    data.power_on_hours = power_on_hours;
    data.power_cycles = power_cycles;
    data.temperature = temperature_celsius;
    const FailurePrediction prediction = failure_predictor_->PredictDiskFailure(data, drive);
    const double p = prediction.failure_probability;
    // Between 0.3 and 0.5 the prediction is only logged; no report is created.
    if (p > 0.3) {
      LogChe(LogLevel::DEBUG, "\n[CHE DISK WARNING] WARNING: Disk health concern detected!");
      LogChe(LogLevel::DEBUG, "[CHE DISK WARNING] Drive: " + drive);
      LogChe(LogLevel::DEBUG, fmt::format("[CHE DISK WARNING] Failure probability: {:g}%", p * 100));
      LogChe(LogLevel::DEBUG, fmt::format("[CHE DISK WARNING] Time to failure: {} hours",
                                          prediction.time_to_failure_hours));
      LogChe(LogLevel::DEBUG, "[CHE DISK WARNING] Failure mode: " + prediction.failure_mode);
      LogChe(LogLevel::DEBUG,
             "[CHE DISK WARNING] Recommended action: " + prediction.recommendation);
    }
    // Above 0.5 a report is built. Severity example: p = 0.55 gives "medium", 0.65 gives "high"
    // and 0.85 gives "critical".
    if (p > 0.5) {
      AnomalyReport report;
      report.id = GenerateAnomalyId();
      report.timestamp = NowSeconds();
      report.component = "Disk " + drive;
      report.component_id = prediction.component_id;
      // One track per drive: the signals carry the readings.
      report.metric = "failure_probability";
      report.description =
          "Disk failure risk detected for " + prediction.component_id + ": " + prediction.failure_mode;
      report.severity = p > 0.8 ? "critical" : p > 0.6 ? "high" : "medium";
      report.score = p;
      report.confidence = prediction.confidence;
      report.recommendation = prediction.recommendation;
      report.signals = {"Power-on hours: " + std::to_string(power_on_hours),
                        "Reallocated sectors: " + std::to_string(reallocated_sectors),
                        "Pending sectors: " + std::to_string(pending_sectors)};
      // Only a prediction with both probability and confidence at 0.7 or more becomes a full
      // event. For example, p = 0.6 with confidence 0.9 is stored as a potential anomaly with
      // distance_to_threshold 0.1, while p = 0.75 with confidence 0.8 goes to BuildAnomalyEvent.
      if (p < 0.7 || prediction.confidence < 0.7) {
        PotentialAnomaly anomaly;
        // The potential anomaly reuses the report's id, component, metric and signals, so both
        // forms describe the same drive track.
        anomaly.id = report.id;
        anomaly.source = "DISK_PREDICTOR";
        anomaly.component = report.component;
        anomaly.component_id = report.component_id;
        anomaly.metric = report.metric;
        anomaly.description = "[EARLY WARNING] " + report.description;
        anomaly.score = p;
        anomaly.confidence = report.confidence;
        anomaly.alert_threshold = 0.7;
        anomaly.distance_to_threshold = 0.7 - p;
        anomaly.timestamp = report.timestamp;
        anomaly.severity = report.severity;
        anomaly.signals = report.signals;
        StorePotentialAnomaly(anomaly);
      } else {
        BuildAnomalyEvent(report);
      }
      LogChe(LogLevel::DEBUG, fmt::format("[CHE ALERT] Created disk health alert for {} with {:g}% "
                                          "failure risk",
                                          drive, p * 100));
      // Any exception from the flush request is swallowed, so exporter trouble never escapes the
      // SMART path.
      try {
        GetCloudExporter().RequestOpportunisticFlush();
      } catch (...) {
      }
    }
    // Informational only; 8760 hours per year, so 30000 hours is about 3.42 years.
    if (power_on_hours > 30000) {
      LogChe(LogLevel::DEBUG, fmt::format("[CHE DISK INFO] Drive {} has {} power-on hours ({:g} "
                                          "years)",
                                          drive, power_on_hours, power_on_hours / 8760.0));
    }
  }
  // This runs whether or not a failure predictor exists, and only for nonzero sector counts.
  if (anomaly_detector_) {
    // Both answer "normal" while the detector holds no statistics.
    if (reallocated_sectors > 0) {
      anomaly_detector_->ClassifyDeviation(drive + "_reallocated", reallocated_sectors);
    }
    if (pending_sectors > 0) {
      anomaly_detector_->ClassifyDeviation(drive + "_pending", pending_sectors);
    }
  }
}

// Returns "" when there is no collector, no signatures, or any std::exception; otherwise a JSON
// array of at most limit objects.
std::string CHEEngine::ExportBehavioralSignatureJson(std::uint64_t limit) {
  if (!signature_collector_) return "";
  try {
    std::vector<BehavioralSignature> signatures = signature_collector_->GetAllSignatures();
    if (signatures.empty()) return "";
    // Busiest processes come first; the stable sort keeps the collector's order among equal
    // execution counts.
    std::stable_sort(signatures.begin(), signatures.end(),
                     [](const BehavioralSignature& a, const BehavioralSignature& b) {
                       return a.execution_count > b.execution_count;
                     });
    // A limit of 0 with signatures present yields "[]" rather than "".
    if (signatures.size() > limit) signatures.resize(static_cast<std::size_t>(limit));

    struct GpuSum {
      double sum = 0.0;
      std::int64_t count = 0;
    };
    std::map<std::string, GpuSum> gpu;
    // Only samples strictly newer than now minus 12 seconds, and with GPU use above zero, enter
    // the averages.
    const std::int64_t since = kestrune::platform::ToWallTicks(clock_.WallNow()) - kGpuWindowTicks;
    {
      std::lock_guard lock(process_samples_mutex_);
      for (const auto& sample : process_samples_) {
        if (sample.timestamp > since && sample.gpu_percent > 0) {
          // Keys use the normalized name, matching the normalized lookup below, so differently
          // written names of one process share an entry.
          GpuSum& entry = gpu[NormalizeProcessName(sample.process_name)];
          entry.sum += sample.gpu_percent;
          ++entry.count;
        }
      }
    }

    std::string json = "[";
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      const BehavioralSignature& s = signatures[i];
      if (i > 0) json += ",";
      json += "{\"process_name\":\"" + JsonEscape(s.process_name) + "\"";
      if (!s.process_path.empty()) {
        json += ",\"process_path\":\"" + JsonEscape(s.process_path) + "\"";
      }
      json += ",\"avg_cpu_usage\":" + SixDigitJsonNumber(s.avg_cpu_usage);
      json += ",\"avg_memory_mb\":" + SixDigitJsonNumber(s.avg_memory_mb);
      json += ",\"avg_io_mbps\":" + SixDigitJsonNumber(s.avg_io_mbps);
      json += ",\"avg_network_mbps\":" + SixDigitJsonNumber(s.avg_network_mbps);
      const auto it = gpu.find(NormalizeProcessName(s.process_name));
      // An entry exists only after at least one sample was added, so count is never zero here;
      // samples of 30 and 50 give 40, and a process with no entry reports 0.
      const double gpu_average =
          it == gpu.end() ? 0.0 : it->second.sum / static_cast<double>(it->second.count);
      json += ",\"avg_gpu_usage\":" + SixDigitJsonNumber(gpu_average);
      json += ",\"trust_score\":" + SixDigitJsonNumber(s.trust_score);
      json += ",\"execution_count\":" + std::to_string(s.execution_count);
      json += ",\"anomaly_count\":" + std::to_string(s.anomaly_count);
      // Integer division turns ticks into whole seconds; a result of 0 or less leaves the field
      // out.
      const std::int64_t last_seen = s.last_seen / kProcessTicksPerSecond;
      if (last_seen > 0) json += ",\"last_seen\":" + std::to_string(last_seen);
      json += "}";
    }
    json += "]";
    return json;
  } catch (const std::exception&) {
    return "";
  }
}

// Clears every state's list before rebuilding it, so states missing from lists lose their known
// names; names are stored normalized and duplicates collapse in the set.
void CHEEngine::SetKnownProcesses(
    std::int32_t ttl_s, const std::unordered_map<std::int32_t, std::vector<std::string>>& lists) {
  std::lock_guard lock(priors_mutex_);
  known_processes_.clear();
  for (const auto& [state, names] : lists) {
    std::set<std::string>& known = known_processes_[state];
    for (const auto& name : names) known.insert(NormalizeProcessName(name));
  }
  // A TTL below 1 second falls back to 3600; for example, ttl_s = 0 sets expiry to now plus 3600 ×
  // 10,000,000 ticks.
  const std::int64_t ttl = ttl_s < 1 ? 3600 : ttl_s;
  priors_expiry_ = kestrune::platform::ToWallTicks(clock_.WallNow()) + ttl * kProcessTicksPerSecond;
}

}  // namespace Kestrune::CHE
