#pragma once

#include <map>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/disk_info.h"

namespace kestrune::service {

// The whole disk list reduced to five figures (GB sums, mean temperature of
// the disks that report one, overall usage).
struct StorageSummary {
  double total_gb = 0.0;
  double used_gb = 0.0;
  double free_gb = 0.0;
  double avg_temp = 0.0;       // mean of the temperatures above 0; 0 without any
  double usage_percent = 0.0;  // used / total * 100; 0 when total is not above 0
};

// Pure computations; callable from any thread.
StorageSummary ComputeStorageSummary(const std::vector<hardware::DiskInfo>& disks);

// The eleven "storage_*" entries that sum up the disks in a snapshot's
// data-source map, ordered by key: the six summary figures and five per-disk
// lists joined with " / " in disk order.
std::map<std::string, std::string> BuildStorageSummaryJson(
    const std::vector<hardware::DiskInfo>& disks, const StorageSummary& summary);

}  // namespace kestrune::service
