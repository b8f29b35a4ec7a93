#include "Core/che/cloud_exporter.h"

#include "Core/che/cloud_text.h"
#include "Core/database/identity_loaders.h"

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

std::string BuildHardwareBucketKey() {
  return BuildHardwareBucketKey(Database::DbOperationsHandler::GetInstance());
}

std::string BuildHardwareBucketKey(Database::DbOperationsHandler& handler) {
  std::string cpu = "unk";
  std::string gpu = "unk";
  std::string disk = "unk";
  try {
    const auto snapshot = Database::LoadLatestHardwareSnapshot(handler);
    if (snapshot) {
      for (const auto& component : snapshot->components) {
        if (component.component_type == "CPU") {
          const std::string name = JsonStringMember(component.properties, "name");
          if (!name.empty()) cpu = MakeModelSlug(name);
        } else if (component.component_type == "GPU") {
          const std::string name = JsonStringMember(component.properties, "name");
          if (!name.empty()) gpu = MakeModelSlug(name);
        } else if (component.component_type == "Disk") {
          std::string type = JsonStringMember(component.properties, "disk_type");
          if (type.empty()) type = JsonStringMember(component.properties, "type");
          if (!type.empty()) disk = MakeModelSlug(type);
        }
      }
    }
  } catch (...) {
    // A failed load leaves the parts unknown.
  }
  return "cpu_" + cpu + "_gpu_" + gpu + "_" + disk;
}

}  // namespace Kestrune::CHE
