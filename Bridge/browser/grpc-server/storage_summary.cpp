/*
 * Reduces a disk list to totals and builds the "storage_*" text entries from them.
 * ComputeStorageSummary adds up the GB figures, averages only positive temperatures and derives
 * overall usage. BuildStorageSummaryJson formats that summary and adds five per-disk lists, which
 * JoinPerDisk builds in disk order. An empty disk list gives all-zero figures and empty per-disk
 * strings.
 */
#include "Bridge/browser/grpc-server/storage_summary.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <functional>

namespace kestrune::service {
namespace {

std::string JoinPerDisk(const std::vector<hardware::DiskInfo>& disks,
                        const std::function<std::string(const hardware::DiskInfo&)>& text) {
  std::string out;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    // The separator goes before every item but the first, so three disks give "a / b / c" and one
    // disk gives just "a".
    if (i > 0) out += " / ";
    out += text(disks[i]);
  }
  return out;
}

// Cuts toward zero like a cast, but a reading that is not a number or lies
// outside the 64-bit range (a broken sensor) gives 0 instead of undefined
// behaviour.
std::int64_t Truncate(double value) {
  // 9.2e18 lies just below 2^63 (about 9.223e18), so every value that passes fits an int64.
  // Example: 41.7 gives 41 and -3.9 gives -3.
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return 0;
  return static_cast<std::int64_t>(value);
}

}  // namespace

StorageSummary ComputeStorageSummary(const std::vector<hardware::DiskInfo>& disks) {
  StorageSummary summary;
  double temperature_sum = 0.0;
  int temperature_count = 0;
  for (const auto& disk : disks) {
    summary.total_gb += static_cast<double>(disk.total_gb);
    summary.used_gb += static_cast<double>(disk.used_gb);
    summary.free_gb += static_cast<double>(disk.free_gb);
    // Disks reporting 0 or below are left out of the mean; readings of 40, 0 and 50 give 45 rather
    // than 30.
    if (disk.temperature_celsius > 0) {
      temperature_sum += disk.temperature_celsius;
      ++temperature_count;
    }
  }
  if (temperature_count > 0) summary.avg_temp = temperature_sum / temperature_count;
  // Example: 300 GB used of 1000 GB total gives 30.
  if (summary.total_gb > 0) summary.usage_percent = summary.used_gb / summary.total_gb * 100.0;
  return summary;
}

std::map<std::string, std::string> BuildStorageSummaryJson(
    const std::vector<hardware::DiskInfo>& disks, const StorageSummary& summary) {
  std::map<std::string, std::string> entries;
  // "{:f}" prints six decimals, so 512 becomes "512.000000".
  entries["storage_total_gb"] = fmt::format("{:f}", summary.total_gb);
  entries["storage_used_gb"] = fmt::format("{:f}", summary.used_gb);
  entries["storage_free_gb"] = fmt::format("{:f}", summary.free_gb);
  entries["storage_avg_temp"] = std::to_string(Truncate(summary.avg_temp));
  entries["storage_disk_count"] = std::to_string(disks.size());
  entries["storage_usage_percent"] = fmt::format("{:f}", summary.usage_percent);

  entries["storage_temperatures"] = JoinPerDisk(disks, [](const hardware::DiskInfo& d) {
    // Unlike in the mean, disks without a reading are still listed here, as "0C".
    return std::to_string(Truncate(d.temperature_celsius)) + "C";
  });
  entries["storage_used_individual"] = JoinPerDisk(
      disks, [](const hardware::DiskInfo& d) { return std::to_string(d.used_gb) + " GB"; });
  entries["storage_free_individual"] = JoinPerDisk(
      disks, [](const hardware::DiskInfo& d) { return std::to_string(d.free_gb) + " GB"; });
  entries["storage_capacity_individual"] = JoinPerDisk(
      disks, [](const hardware::DiskInfo& d) { return std::to_string(d.total_gb) + " GB"; });
  entries["storage_usage_percents"] = JoinPerDisk(disks, [](const hardware::DiskInfo& d) {
    // Disks under 1 GB print "0" instead of dividing by the total; otherwise 120 used of 500 gives
    // "24".
    if (d.total_gb < 1) return std::string("0");
    const double percent = static_cast<double>(d.used_gb) / static_cast<double>(d.total_gb) * 100.0;
    return std::to_string(Truncate(percent));
  });
  return entries;
}

}  // namespace kestrune::service
