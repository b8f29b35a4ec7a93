#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/cloud_services.h"
#include "Core/che/machine_summary.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}  // namespace Kestrune::Database

namespace Kestrune::CHE {

class CHEEngineTestPeer;

// Opportunistic exports: the time of the last one (ms since 1970, 0 = none)
// and how many went out since the start of the UTC day.
struct OpportunisticStats {
  std::int64_t last_ms = 0;
  std::int32_t sent_today = 0;
};

// One call of RecordSample, as received.
struct RecordedCloudSample {
  double cpu_percent = 0.0;
  double gpu_percent = 0.0;
  double memory_percent = 0.0;
  double disk_rate = 0.0;
  double network_rate = 0.0;
  double cpu_temperature = 0.0;
  double gpu_temperature = 0.0;
  std::string activity_label;
};

// Condenses the engine's samples into hourly rollups per activity label and
// sends them, with the machine summary and the busiest behaviour
// signatures, to the cloud's ingest functions. Rollups go out at the first
// sample after start, when the local hour changes, early on request (a few
// times per UTC day) and when the hardware snapshot changes. Every send
// happens inside RecordSample, bounded by the HTTP client's phase limits
// and the endpoint's abort switch. A connectivity probe runs at most once
// per configured interval at the start of every flush check.
//
// Threading: RecordSample, PostJson and ProbeConnectivity run on the
// engine's worker thread only, so the series and the schedule need no lock.
// RequestOpportunisticFlush and GetOpportunisticStats may be called from
// any thread (atomics). samples_mutex_ guards the record of the last call.
class CloudExporter {
 public:
  // The samples of one activity label since the last clear; the seven
  // arrays always have the same length.
  struct Series {
    std::vector<double> cpu;
    std::vector<double> gpu;
    std::vector<double> ram;
    std::vector<double> disk_mb;
    std::vector<double> net_mb;
    std::vector<double> cpu_temp_c;
    std::vector<double> gpu_temp_c;  // kept, never reported
  };

  // The process-wide services, resolved at first use (never here: the
  // engine's constructor builds the process-wide exporter).
  CloudExporter();
  // Empty members of `services` are resolved to the process-wide ones at
  // first use.
  explicit CloudExporter(CloudServices services);
  CloudExporter(const CloudExporter&) = delete;
  CloudExporter& operator=(const CloudExporter&) = delete;

  // Appends one sample to the label's series and runs the flush schedule.
  void RecordSample(double cpu_percent, double gpu_percent, double memory_percent,
                    double disk_rate, double network_rate, double cpu_temperature,
                    double gpu_temperature, const std::string& activity_label);
  // Asks for the collected rollups to go out early, at the next sample.
  void RequestOpportunisticFlush();
  OpportunisticStats GetOpportunisticStats() const;

  // POSTs `body` as JSON to `url`. True when a non-empty answer body arrived
  // (any status); it then replaces `response`. Every attempt with a usable
  // URL is reported to the engine as a cloud success or failure.
  bool PostJson(const std::string& url, const std::string& body, std::string& response);

  // Sends an OPTIONS request to the rollup function unless the configured
  // interval has not passed since the last one, and reports whether the
  // cloud answered.
  void ProbeConnectivity();

 private:
  friend class CHEEngineTestPeer;

  using SeriesMap = std::unordered_map<std::string, Series>;

  const CloudServices& Services();
  void MaybeFlush();
  // The opportunistic step of the schedule.
  void MaybeFlushOpportunistically(std::int64_t wall_seconds, std::int64_t wall_ms,
                                   kestrune::platform::Clock::SteadyTime steady_now);
  // Flushes every non-empty series for `hour_start`; the states and samples
  // handed over when at least one rollup got an answer.
  struct FlushOutcome {
    bool any_answered = false;
    std::int32_t states = 0;
    std::int32_t samples = 0;
  };
  FlushOutcome FlushAll(std::int64_t hour_start);
  // Flushes every series for the current hour; when a rollup got an answer,
  // logs `message` with the number of states and reports the flush.
  bool FlushAndReport(const std::string& message);
  bool FlushOneState(const std::string& state, const Series& series, std::int64_t hour_start);
  void UploadSignatures(const std::string& bucket_key, const std::string& state);
  void ReportRollupFlush(std::int32_t states, std::int32_t samples);

  CloudServices requested_services_;
  std::optional<CloudServices> services_;  // resolved at first use

  SeriesMap series_by_state_;
  std::int64_t current_hour_start_ = 0;  // seconds since 1970, local hour start
  MachineSummaryState machine_summary_;
  bool startup_flush_done_ = false;
  std::string last_signatures_digest_;
  std::optional<kestrune::platform::Clock::SteadyTime> last_signatures_upload_;
  std::optional<kestrune::platform::Clock::SteadyTime> last_opportunistic_flush_;
  std::int64_t opportunistic_day_start_ = 0;  // seconds since 1970, UTC day start
  std::optional<kestrune::platform::Clock::SteadyTime> last_connectivity_probe_;

  std::atomic<bool> opportunistic_requested_{false};
  std::atomic<std::int64_t> last_opportunistic_flush_ms_{0};
  std::atomic<std::int32_t> opportunistic_sent_today_{0};

  mutable std::mutex samples_mutex_;
  std::int64_t sample_calls_ = 0;    // guarded by samples_mutex_
  RecordedCloudSample last_sample_;  // guarded by samples_mutex_
};

// The process-wide exporter, built on first use from any thread and
// destroyed at process exit.
//
// Threading: safe from any thread.
CloudExporter& GetCloudExporter();

// The machine's hardware bucket key, "cpu_<slug>_gpu_<slug>_<disk slug>",
// from the newest hardware snapshot: the last CPU and GPU "name" and the
// last disk's "disk_type" (or "type") win; "unk" for what is missing or
// when loading fails.
//
// Threading: safe from any thread (the loaders lock the facade).
std::string BuildHardwareBucketKey();
std::string BuildHardwareBucketKey(Database::DbOperationsHandler& handler);

// The bucket key of the rollups: as BuildHardwareBucketKey over the
// services' database, with every part still "unk" filled from the stored
// hardware rows (QueryHardwareSummary) when they know it.
//
// Threading: safe from any thread.
std::string BuildRollupBucketKey(const CloudServices& services = {});

}  // namespace Kestrune::CHE
