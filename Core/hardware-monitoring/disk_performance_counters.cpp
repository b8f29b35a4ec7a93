#include "Core/hardware-monitoring/disk_performance_counters.h"

namespace kestrune::hardware {

std::mutex& StorageMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, VolumePerformanceSample>& VolumeSampleTable() {
  static std::map<std::string, VolumePerformanceSample> table;
  return table;
}

void ResetDiskPerformanceBaselines() {
  std::lock_guard lock(StorageMutex());
  VolumeSampleTable().clear();
}

}  // namespace kestrune::hardware
