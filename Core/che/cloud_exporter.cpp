#include "Core/che/cloud_exporter.h"

namespace Kestrune::CHE {

void CloudExporter::RecordSample(double cpu_percent, double gpu_percent, double memory_percent,
                                 double disk_rate, double network_rate, double cpu_temperature,
                                 double gpu_temperature, const std::string& activity_label) {
  std::lock_guard lock(samples_mutex_);
  ++sample_calls_;
  last_sample_ = RecordedCloudSample{cpu_percent,  gpu_percent,     memory_percent,
                                     disk_rate,    network_rate,    cpu_temperature,
                                     gpu_temperature, activity_label};
}

void CloudExporter::RequestOpportunisticFlush() { opportunistic_requested_.exchange(true); }

OpportunisticStats CloudExporter::GetOpportunisticStats() const { return OpportunisticStats{}; }

CloudExporter& GetCloudExporter() {
  static CloudExporter exporter;
  return exporter;
}

}  // namespace Kestrune::CHE
