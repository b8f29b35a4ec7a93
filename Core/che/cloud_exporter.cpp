/*
 * Buffers samples per activity label and turns them into hourly percentile rollups, POSTed to the
 * cloud's rollup ingest function and each followed by a signature upload. RecordSample appends to
 * the label's series and calls MaybeFlush. MaybeFlush probes connectivity, then tries an
 * opportunistic flush, then an hour-change flush, a one-time startup flush, and last a flush when
 * the machine summary reports a changed snapshot. Each flush runs FlushAll over every series,
 * FlushOneState builds and posts one rollup, and PostJson reports each attempt through the engine
 * hooks. Services are resolved lazily on first use, so construction needs only the clock.
 */
#include "Core/che/cloud_exporter.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include "Core/che/che_log.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_engine_hooks.h"
#include "Core/che/cloud_http.h"
#include "Core/che/cloud_machine_hash.h"
#include "Core/che/cloud_text.h"
#include "Core/database/identity_loaders.h"
#include "Core/platform/net/http_client.h"
#include "Core/shared-utils/config_manager.h"

namespace Kestrune::CHE {
namespace {

constexpr const char* kRollupPath = "/functions/v1/ingest-rollup";
constexpr const char* kSignaturesPath = "/functions/v1/ingest-signatures";
constexpr const char* kExporterUserAgent = "Kestrune/CHE-Exporter";
// Passed as the per-phase limit to the endpoint's PostJson for both rollups and signatures.
constexpr std::chrono::milliseconds kExporterPhaseLimit{1200};
// Caps both the signatures asked of the engine and the object entries considered for one upload.
constexpr std::uint64_t kSignatureLimit = 20;
constexpr std::size_t kPayloadHeadBytes = 1024;
// An unchanged signature payload goes out again only after this much steady time since its last
// acknowledged upload.
constexpr std::chrono::hours kSignaturesResendAfter{6};
// Used when the configured probe interval is 0; the timeout default below is used when the
// configured timeout is under 1 ms.
constexpr std::uint32_t kDefaultProbeIntervalS = 60;
constexpr int kDefaultProbeTimeoutMs = 2000;

// Start of the local hour holding `seconds`: minutes and seconds dropped in
// local time and converted back, keeping the zone's daylight flag.
std::int64_t LocalHourStartOf(std::int64_t seconds) {
  std::tm local = kestrune::platform::ToLocalTime(static_cast<std::time_t>(seconds));
  local.tm_min = 0;
  // mktime turns the edited fields back into epoch seconds, so 14:37:12 local becomes the seconds
  // of 14:00:00 the same day.
  local.tm_sec = 0;
  return static_cast<std::int64_t>(std::mktime(&local));
}

// Start of the UTC day holding `seconds`.
std::int64_t UtcDayStartOf(std::int64_t seconds) {
  const auto value = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&value, &utc);
  // timegm reads the fields as UTC; for example, 90000 seconds (one day plus one hour) become
  // 86400.
  utc.tm_hour = 0;
  utc.tm_min = 0;
  utc.tm_sec = 0;
  return static_cast<std::int64_t>(timegm(&utc));
}

std::int64_t WallSecondsOf(kestrune::platform::Clock::WallTime wall) {
  // floor, not truncation, so a time before 1970 rounds to the earlier second instead of toward
  // zero.
  return std::chrono::floor<std::chrono::seconds>(wall.time_since_epoch()).count();
}

std::int64_t WallMillisecondsOf(kestrune::platform::Clock::WallTime wall) {
  return std::chrono::floor<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

// The value a full ascending sort would put at floor((n - 1) * q); found by
// selection on a copy. 0 for no values.
double RollupPercentile(const std::vector<double>& values, double q) {
  if (values.empty()) return 0.0;
  std::vector<double> copy = values;
  // With 20 values, q 0.95 gives floor(19 * 0.95) = 18, the second largest, and q 0.5 gives
  // floor(9.5) = 9, the lower median. A single value always gives index 0.
  const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(copy.size() - 1) * q));
  // nth_element places only the chosen element in its sorted position; working on a copy leaves
  // the caller's series in arrival order.
  std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(index), copy.end());
  return copy[index];
}

// Parses with the reader's defaults; the reader throws past its nesting
// limit, which counts as a parse failure like any other.
bool ParseExporterJson(const std::string& text, Json::Value& root, std::string& errors) {
  try {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception& e) {
    // Exceptions are folded into `errors`, so callers see a thrown parse the same way as a plain
    // false.
    errors = e.what();
    return false;
  }
}

double NumberMemberOrZero(const Json::Value& object, const char* name) {
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  // An absent member reads as 0; a present one is converted by asDouble.
  return member == nullptr ? 0.0 : member->asDouble();
}

struct BucketParts {
  std::string cpu = "unk";
  std::string gpu = "unk";
  std::string disk = "unk";

  // With nothing known this gives "cpu_unk_gpu_unk_unk".
  std::string Key() const { return "cpu_" + cpu + "_gpu_" + gpu + "_" + disk; }
};

BucketParts SnapshotBucketParts(Database::DbOperationsHandler& handler) {
  BucketParts parts;
  try {
    const auto snapshot = Database::LoadLatestHardwareSnapshot(handler);
    if (snapshot) {
      for (const auto& component : snapshot->components) {
        if (component.component_type == "CPU") {
          const std::string name = JsonStringMember(component.properties, "name");
          if (!name.empty()) parts.cpu = MakeModelSlug(name);
        } else if (component.component_type == "GPU") {
          const std::string name = JsonStringMember(component.properties, "name");
          if (!name.empty()) parts.gpu = MakeModelSlug(name);
        } else if (component.component_type == "Disk") {
          std::string type = JsonStringMember(component.properties, "disk_type");
          // disk_type wins over type; when both are empty the disk part stays "unk".
          if (type.empty()) type = JsonStringMember(component.properties, "type");
          if (!type.empty()) parts.disk = MakeModelSlug(type);
        }
      }
    }
  } catch (...) {
    // A failed load leaves the parts unknown.
  }
  return parts;
}

}  // namespace

// Delegates with an empty CloudServices, so every member is resolved later.
CloudExporter::CloudExporter() : CloudExporter(CloudServices{}) {}

CloudExporter::CloudExporter(CloudServices services) : requested_services_(std::move(services)) {
  // Only the clock is needed this early; the system clock is a plain
  // function-local object.
  const kestrune::platform::Clock& clock = requested_services_.clock != nullptr
                                               ? *requested_services_.clock
                                               : kestrune::platform::SystemClock();
  // Seeds the hour so that the first hour change is measured from construction time.
  current_hour_start_ = LocalHourStartOf(WallSecondsOf(clock.WallNow()));
}

const CloudServices& CloudExporter::Services() {
  // Resolution happens on the first call only; the resolved copy is then used for the object's
  // lifetime.
  if (!services_) services_ = requested_services_.Resolved();
  return *services_;
}

void CloudExporter::RecordSample(double cpu_percent, double gpu_percent, double memory_percent,
                                 double disk_rate, double network_rate, double cpu_temperature,
                                 double gpu_temperature, const std::string& activity_label) {
  {
    // Only the call count and the last sample are shared with other threads; the series below stay
    // outside the lock.
    std::lock_guard lock(samples_mutex_);
    ++sample_calls_;
    last_sample_ = RecordedCloudSample{cpu_percent,  gpu_percent,     memory_percent,
                                       disk_rate,    network_rate,    cpu_temperature,
                                       gpu_temperature, activity_label};
  }
  // operator[] creates an empty Series for a new label, so each label gets its own rollup.
  Series& series = series_by_state_[activity_label];
  series.cpu.push_back(cpu_percent);
  series.gpu.push_back(gpu_percent);
  series.ram.push_back(memory_percent);
  series.disk_mb.push_back(disk_rate);
  series.net_mb.push_back(network_rate);
  series.cpu_temp_c.push_back(cpu_temperature);
  series.gpu_temp_c.push_back(gpu_temperature);
  // The schedule runs only here, so nothing is flushed while no samples arrive.
  MaybeFlush();
}

// Repeated requests between samples collapse into one; MaybeFlushOpportunistically consumes the
// flag.
void CloudExporter::RequestOpportunisticFlush() { opportunistic_requested_.exchange(true); }

OpportunisticStats CloudExporter::GetOpportunisticStats() const {
  return OpportunisticStats{last_opportunistic_flush_ms_.load(), opportunistic_sent_today_.load()};
}

void CloudExporter::MaybeFlush() {
  try {
    // Runs first, so the probe still happens when the schedule returns early below.
    ProbeConnectivity();
  } catch (...) {
    // The probe only informs the statistics; the schedule goes on.
  }

  const kestrune::platform::Clock& clock = *Services().clock;
  const auto wall = clock.WallNow();
  const auto steady_now = clock.SteadyNow();
  const std::int64_t wall_seconds = WallSecondsOf(wall);
  const std::int64_t now_hour = LocalHourStartOf(wall_seconds);

  // Runs before the hour check, so an early flush is stamped with the hour its samples were
  // collected in.
  MaybeFlushOpportunistically(wall_seconds, WallMillisecondsOf(wall), steady_now);

  // For example, a stored start of 3600 and a sample at 7300 give now_hour 7200 > 3600, so hour
  // 3600 is flushed. The series are cleared and the hour moves on even when no rollup got an
  // answer.
  if (now_hour > current_hour_start_) {
    // The rollups carry the hour their samples were collected in; a failed
    // hour is dropped, not carried into the next one.
    FlushAndReport("[CHE Exporter] Flushed hourly rollups for ");
    series_by_state_.clear();
    current_hour_start_ = now_hour;
    return;
  }

  // Fires at most once, at the first non-empty check after start. The flag is set and the series
  // are cleared even when nothing answered.
  if (!startup_flush_done_ && !series_by_state_.empty()) {
    FlushAndReport("[CHE Exporter] Performed startup flush for ");
    series_by_state_.clear();
    startup_flush_done_ = true;
    return;
  }

  bool snapshot_changed = false;
  try {
    // Returns whether the hardware snapshot changed; a throw ends this check for the current
    // sample.
    snapshot_changed = BuildMachineSummary(machine_summary_, Services());
  } catch (...) {
    return;
  }
  if (!snapshot_changed) return;
  // Kept for a later attempt when nothing got through.
  if (FlushAndReport("[CHE Exporter] Sent metadata refresh flush within hour for ")) {
    series_by_state_.clear();
  }
}

void CloudExporter::MaybeFlushOpportunistically(std::int64_t wall_seconds, std::int64_t wall_ms,
                                                kestrune::platform::Clock::SteadyTime steady_now) {
  // Consuming the flag here means a request refused below by config, spacing or the cap is
  // dropped, not retried.
  if (!opportunistic_requested_.exchange(false)) return;
  try {
    const ConfigSettings settings = Services().config->GetSettings();
    if (!settings.opportunisticExportEnable) return;

    const std::int64_t day_start = UtcDayStartOf(wall_seconds);
    // Resets the daily count when the UTC day changes; the initial 0 makes the first request set
    // the day.
    if (opportunistic_day_start_ != day_start) {
      opportunistic_day_start_ = day_start;
      opportunistic_sent_today_.store(0);
    }
    // For example, with a 600 s minimum and the last early flush 300 s ago, the flush is skipped.
    const bool spaced =
        !last_opportunistic_flush_ ||
        std::chrono::duration_cast<std::chrono::seconds>(steady_now - *last_opportunistic_flush_)
                .count() >= static_cast<std::int64_t>(settings.opportunisticExportMinIntervalS);
    // A configured maximum of 0 keeps this always false.
    const bool under_cap = opportunistic_sent_today_.load() <
                           static_cast<std::int64_t>(settings.opportunisticExportMaxPerDay);
    if (!spaced || !under_cap || series_by_state_.empty()) return;

    const FlushOutcome outcome = FlushAll(current_hour_start_);
    // With no answer the series, the spacing and the daily count stay as they were.
    if (!outcome.any_answered) return;
    ReportRollupFlush(outcome.states, outcome.samples);
    series_by_state_.clear();
    last_opportunistic_flush_ = steady_now;
    opportunistic_sent_today_.fetch_add(1);
    last_opportunistic_flush_ms_.store(wall_ms);
  } catch (...) {
    // A failed early export waits for the regular schedule.
  }
}

CloudExporter::FlushOutcome CloudExporter::FlushAll(std::int64_t hour_start) {
  FlushOutcome outcome;
  // states counts every label, including empty series skipped below; samples counts only the
  // series sent.
  outcome.states = static_cast<std::int32_t>(series_by_state_.size());
  for (const auto& [state, series] : series_by_state_) {
    if (series.cpu.empty()) continue;
    outcome.samples += static_cast<std::int32_t>(series.cpu.size());
    // One answered label is enough; the callers then clear every series, including labels whose
    // POST failed.
    if (FlushOneState(state, series, hour_start)) outcome.any_answered = true;
  }
  return outcome;
}

bool CloudExporter::FlushAndReport(const std::string& message) {
  const FlushOutcome outcome = FlushAll(current_hour_start_);
  if (!outcome.any_answered) return false;
  // For example, "… Flushed hourly rollups for 3 state(s)".
  LogChe(LogLevel::DEBUG, message + std::to_string(outcome.states) + " state(s)");
  ReportRollupFlush(outcome.states, outcome.samples);
  return true;
}

void CloudExporter::ReportRollupFlush(std::int32_t states, std::int32_t samples) {
  try {
    Services().hooks->RecordRollupFlush(states, samples);
  } catch (...) {
    // The statistics are informative; the flush stands.
  }
}

bool CloudExporter::FlushOneState(const std::string& state, const Series& series,
                                  std::int64_t hour_start) {
  // Repeats FlushAll's guard; an empty series would leave every percentile at 0.
  if (series.cpu.empty()) return false;
  const CloudServices& services = Services();

  // Fallbacks kept when the hash or bucket lookup throws.
  std::string machine_hash = CloudMachineHash::kUnknownMachine;
  try {
    machine_hash = services.machine_hash->ForStoredIdentity(*services.database);
  } catch (...) {
  }
  std::string bucket_key = BucketParts{}.Key();
  try {
    bucket_key = BuildRollupBucketKey(services);
  } catch (...) {
  }

  Json::Value rollup(Json::objectValue);
  rollup["machine_hash"] = machine_hash;
  rollup["bucket_key"] = bucket_key;
  // Milliseconds of the hour start: 7200 becomes 7200000.
  rollup["ts_hour"] = Json::Int64{hour_start * 1000};
  rollup["state"] = state;
  rollup["cpu_p50"] = RollupPercentile(series.cpu, 0.5);
  rollup["cpu_p95"] = RollupPercentile(series.cpu, 0.95);
  rollup["gpu_p50"] = RollupPercentile(series.gpu, 0.5);
  rollup["gpu_p95"] = RollupPercentile(series.gpu, 0.95);
  rollup["ram_p50"] = RollupPercentile(series.ram, 0.5);
  rollup["ram_p95"] = RollupPercentile(series.ram, 0.95);
  // Only one disk rate is sampled, so the read and write fields share one p95; the network fields
  // below do the same.
  const double disk_p95 = RollupPercentile(series.disk_mb, 0.95);
  rollup["disk_r_mb_p95"] = disk_p95;
  rollup["disk_w_mb_p95"] = disk_p95;
  const double net_p95 = RollupPercentile(series.net_mb, 0.95);
  rollup["net_up_mb_p95"] = net_p95;
  rollup["net_dn_mb_p95"] = net_p95;
  rollup["cpu_temp_c_p50"] = RollupPercentile(series.cpu_temp_c, 0.5);
  rollup["cpu_temp_c_p95"] = RollupPercentile(series.cpu_temp_c, 0.95);
  // Taken from the cpu series; all arrays are appended together.
  rollup["sample_count"] = Json::UInt64{series.cpu.size()};

  try {
    (void)BuildMachineSummary(machine_summary_, services);
  } catch (...) {
  }
  if (machine_summary_.machine_summary_pending && !machine_summary_.machine_summary_json.empty()) {
    Json::Value machine;
    std::string errors;
    if (ParseExporterJson(machine_summary_.machine_summary_json, machine, errors)) {
      rollup["machine"] = std::move(machine);
      LogChe(LogLevel::INFO, "[CHE Exporter] Attaching machine summary to rollup payload");
    }
  }
  // Cleared after every attempt, even when parsing failed or the POST below fails, so a pending
  // summary rides at most one rollup.
  machine_summary_.machine_summary_pending = false;

  const std::string body = WriteCompactJson(rollup);
  std::string response;
  // A transport failure or an empty answer skips the signature upload for this state.
  if (!PostJson(services.endpoint->Url(kRollupPath), body, response)) {
    LogChe(LogLevel::WARN, "[CHE Exporter] Failed to POST rollup for state=" + state);
    return false;
  }
  // Any answered body counts as delivered; acknowledgement only decides the log level.
  if (IsCloudAcknowledgement(response)) {
    LogChe(LogLevel::INFO, "[CHE Exporter] Ingest ok for state=" + state);
  } else {
    LogChe(LogLevel::WARN,
           "[CHE Exporter] Ingest responded without ok=true for state=" + state + ": " + response);
    LogChe(LogLevel::WARN,
           "[CHE Exporter] Payload head (1KB): " + body.substr(0, kPayloadHeadBytes));
  }
  // Runs after each answered rollup with that rollup's bucket key and label; the digest check
  // below avoids repeated identical uploads.
  UploadSignatures(bucket_key, state);
  return true;
}

void CloudExporter::UploadSignatures(const std::string& bucket_key, const std::string& state) {
  try {
    const CloudServices& services = Services();
    const std::string text = services.hooks->ExportBehavioralSignatureJson(kSignatureLimit);
    // An empty export means there is nothing to send.
    if (text.empty()) return;

    Json::Value signatures;
    std::string errors;
    if (!ParseExporterJson(text, signatures, errors) || !signatures.isArray()) {
      LogChe(LogLevel::WARN, "[CHE Exporter] Failed to parse signatures JSON: " + errors);
      return;
    }

    Json::Value upload(Json::arrayValue);
    Json::ArrayIndex considered = 0;
    for (const Json::Value& source : signatures) {
      if (!source.isObject()) continue;
      // considered counts object entries, including those later skipped for an empty name.
      if (considered == kSignatureLimit) break;
      ++considered;
      const std::string name = JsonStringMember(source, "process_name");
      if (name.empty()) continue;
      Json::Value entry(Json::objectValue);
      entry["executable"] = name;
      entry["bucket_key"] = bucket_key;
      entry["state"] = state;
      const double cpu = NumberMemberOrZero(source, "avg_cpu_usage");
      // The engine gives one average, which stands for both percentiles.
      entry["cpu_p50"] = cpu;
      entry["cpu_p95"] = cpu;
      entry["gpu_p50"] = NumberMemberOrZero(source, "avg_gpu_usage");
      entry["mem_mb_p50"] = NumberMemberOrZero(source, "avg_memory_mb");
      entry["disk_mb_p95"] = NumberMemberOrZero(source, "avg_io_mbps");
      entry["net_mb_p95"] = NumberMemberOrZero(source, "avg_network_mbps");
      entry["median_duration_s"] = 0.0;
      const Json::Value& executions = source["execution_count"];
      // A missing execution_count counts as 0.
      entry["support_count"] = executions.isNull() ? Json::Int64{0} : executions.asInt64();
      upload.append(std::move(entry));
    }
    if (upload.empty()) return;

    const std::string body = WriteCompactJson(upload);
    // The digest covers the exact body, so the same entries in the same order give the same
    // digest.
    const std::string digest = DigestHex16(body);
    const auto now = services.clock->SteadyNow();
    // duration_cast truncates: with the same digest, 5 h 59 min since the last upload counts as 5
    // h and is skipped, while 6 h 0 min is sent.
    if (digest == last_signatures_digest_ && last_signatures_upload_ &&
        std::chrono::duration_cast<std::chrono::hours>(now - *last_signatures_upload_) <
            kSignaturesResendAfter) {
      LogChe(LogLevel::DEBUG, "[CHE Exporter] Skipping signatures (unchanged and recent)");
      return;
    }

    const std::string count = std::to_string(upload.size());
    std::string response;
    if (!PostJson(services.endpoint->Url(kSignaturesPath), body, response)) {
      LogChe(LogLevel::WARN, "[CHE Exporter] Failed to POST signatures (" + count + ")");
    } else if (IsCloudAcknowledgement(response)) {
      // Stored only on acknowledgement, so an unacknowledged upload is retried after the next
      // answered rollup.
      last_signatures_digest_ = digest;
      last_signatures_upload_ = now;
      LogChe(LogLevel::INFO, "[CHE Exporter] Signatures ingest ok: count=" + count);
    } else {
      LogChe(LogLevel::WARN,
             "[CHE Exporter] Signatures ingest responded without ok=true: " + response);
    }
  } catch (const std::exception& e) {
    LogChe(LogLevel::WARN, std::string("[CHE Exporter] Signatures export error: ") + e.what());
  } catch (...) {
    LogChe(LogLevel::WARN, "[CHE Exporter] Signatures export error: unknown");
  }
}

bool CloudExporter::PostJson(const std::string& url, const std::string& body,
                             std::string& response) {
  const CloudServices& services = Services();
  kestrune::platform::HttpResult result =
      services.endpoint->PostJson(url, body, kExporterUserAgent, kExporterPhaseLimit);
  // A URL that cannot be split never reached the network: nothing to report.
  if (result.failure == kestrune::platform::HttpFailure::kBadUrl) return false;

  // Any status counts; only completion and a non-empty body matter.
  const bool answered = result.completed && !result.body.empty();
  try {
    services.hooks->RecordCloudResult(answered);
  } catch (...) {
  }
  // `response` is left untouched on every failure.
  if (!answered) return false;
  response = std::move(result.body);
  return true;
}

void CloudExporter::ProbeConnectivity() {
  const CloudServices& services = Services();
  const auto now = services.clock->SteadyNow();
  const ConfigSettings settings = services.config->GetSettings();
  // 0 means the default of 60 s.
  const std::uint32_t interval_s = settings.cloudConnectivityCheckIntervalS == 0
                                       ? kDefaultProbeIntervalS
                                       : settings.cloudConnectivityCheckIntervalS;
  // For example, with a 60 s interval and the last probe 45 s ago, this returns without sending.
  if (last_connectivity_probe_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_connectivity_probe_).count() <
          static_cast<std::int64_t>(interval_s)) {
    return;
  }
  // Stamped before sending, so a failed probe also waits a full interval.
  last_connectivity_probe_ = now;
  // Values under 1 ms fall back to 2000 ms.
  const int timeout_ms = settings.cloudConnectivityTimeoutMs < 1
                             ? kDefaultProbeTimeoutMs
                             : static_cast<int>(settings.cloudConnectivityTimeoutMs);
  const bool reachable =
      SendOptionsProbe(*services.endpoint, services.endpoint->Url(kRollupPath), timeout_ms);
  try {
    services.hooks->RecordCloudConnectivity(reachable);
  } catch (...) {
  }
}

CloudExporter& GetCloudExporter() {
  // The function-local static is built once even under concurrent first calls; its default
  // constructor defers services.
  static CloudExporter exporter;
  return exporter;
}

std::string BuildHardwareBucketKey() {
  // Uses the database facade's singleton.
  return BuildHardwareBucketKey(Database::DbOperationsHandler::GetInstance());
}

std::string BuildHardwareBucketKey(Database::DbOperationsHandler& handler) {
  return SnapshotBucketParts(handler).Key();
}

std::string BuildRollupBucketKey(const CloudServices& services) {
  // Works on a resolved copy, so the caller's empty members stay empty.
  const CloudServices resolved = services.Resolved();
  BucketParts parts = SnapshotBucketParts(*resolved.database);
  // The hardware rows are queried only when some part is still unknown; parts already found in the
  // snapshot are kept.
  if (parts.cpu == "unk" || parts.gpu == "unk" || parts.disk == "unk") {
    const HardwareSummary summary = QueryHardwareSummary(resolved);
    if (parts.cpu == "unk" && !summary.cpu_model.empty()) parts.cpu = MakeModelSlug(summary.cpu_model);
    if (parts.gpu == "unk" && !summary.gpu_model.empty()) parts.gpu = MakeModelSlug(summary.gpu_model);
    if (parts.disk == "unk" && !summary.disk_type.empty()) {
      parts.disk = MakeModelSlug(summary.disk_type);
    }
  }
  return parts.Key();
}

}  // namespace Kestrune::CHE
