#include "Core/che/cloud_exporter.h"

namespace Kestrune::CHE {

void CloudExporter::RecordSample(double /*cpu_percent*/, double /*gpu_percent*/,
                                 double /*memory_percent*/, double /*disk_rate*/,
                                 double /*network_rate*/, double /*cpu_temperature*/,
                                 double /*gpu_temperature*/,
                                 const std::string& /*activity_label*/) {}

void CloudExporter::RequestOpportunisticFlush() {}

OpportunisticStats CloudExporter::GetOpportunisticStats() const { return OpportunisticStats{}; }

CloudExporter& GetCloudExporter() {
  static CloudExporter exporter;
  return exporter;
}

}  // namespace Kestrune::CHE
