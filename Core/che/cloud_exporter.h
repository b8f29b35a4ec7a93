#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Kestrune::CHE {

// Opportunistic exports: the time of the last one (ms since 1970, 0 = none)
// and how many went out since the start of the UTC day.
struct OpportunisticStats {
  std::int64_t last_ms = 0;
  std::int32_t sent_today = 0;
};

// Collects hourly rollups of the machine's load for the cloud service. In
// this form it keeps nothing and sends nothing.
//
// Threading: every member may be called from any thread.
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
};

// The process-wide exporter, built on first use from any thread and
// destroyed at process exit.
//
// Threading: safe from any thread.
CloudExporter& GetCloudExporter();

}  // namespace Kestrune::CHE
