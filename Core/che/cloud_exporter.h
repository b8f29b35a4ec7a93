#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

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

// Collects hourly rollups of the machine's load for the cloud service. In
// this form it sends nothing: it counts the samples it is given, keeps the
// last one and holds the opportunistic-export request flag.
//
// Threading: every member may be called from any thread; samples_mutex_
// guards the sample record, the flag is atomic.
class CloudExporter {
 public:
  CloudExporter() = default;
  CloudExporter(const CloudExporter&) = delete;
  CloudExporter& operator=(const CloudExporter&) = delete;

  void RecordSample(double cpu_percent, double gpu_percent, double memory_percent,
                    double disk_rate, double network_rate, double cpu_temperature,
                    double gpu_temperature, const std::string& activity_label);
  // Asks for the collected rollups to go out early.
  void RequestOpportunisticFlush();
  OpportunisticStats GetOpportunisticStats() const;

 private:
  friend class CHEEngineTestPeer;

  mutable std::mutex samples_mutex_;
  std::int64_t sample_calls_ = 0;    // guarded by samples_mutex_
  RecordedCloudSample last_sample_;  // guarded by samples_mutex_
  std::atomic<bool> opportunistic_requested_{false};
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

}  // namespace Kestrune::CHE
