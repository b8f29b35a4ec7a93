/*
 * Checks that ComputeStorageSummary and BuildStorageSummaryJson turn a list of disk readings into
 * eleven string entries. Each test builds disks with DiskWithUsage, computes the summary once, and
 * passes both the list and that summary to the builder. The expected strings show totals printed
 * with six decimals and per-disk values printed as integers joined by " / ".
 */
#include "Bridge/browser/grpc-server/storage_summary.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kestrune::service {
namespace {

// Builds a disk from whole-gigabyte figures. Free is given separately, so used plus free need not
// equal total.
hardware::DiskInfo DiskWithUsage(int total, int used, int free, double temperature) {
  hardware::DiskInfo disk;
  disk.total_gb = total;
  disk.used_gb = used;
  disk.free_gb = free;
  disk.temperature_celsius = temperature;
  return disk;
}

TEST(StorageSummaryTest, TwoDiskExampleMatchesByteForByte) {
  const std::vector<hardware::DiskInfo> disks = {DiskWithUsage(500, 200, 300, 35.7),
                                                 DiskWithUsage(1000, 300, 700, 0)};
  // Usage is total used over total size: 500 / 1500 = 33.333333. Per disk it is 200/500 = 40 and
  // 300/1000 = 30. 35.7 degrees prints as 35, and the average is 35 rather than 17, so the
  // 0-degree disk is left out of the average.
  const StorageSummary summary = ComputeStorageSummary(disks);
  const std::map<std::string, std::string> expected = {
      {"storage_avg_temp", "35"},
      {"storage_capacity_individual", "500 GB / 1000 GB"},
      {"storage_disk_count", "2"},
      {"storage_free_gb", "1000.000000"},
      {"storage_free_individual", "300 GB / 700 GB"},
      {"storage_temperatures", "35C / 0C"},
      {"storage_total_gb", "1500.000000"},
      {"storage_usage_percent", "33.333333"},
      {"storage_usage_percents", "40 / 30"},
      {"storage_used_gb", "500.000000"},
      {"storage_used_individual", "200 GB / 300 GB"},
  };
  EXPECT_EQ(BuildStorageSummaryJson(disks, summary), expected);
}

TEST(StorageSummaryTest, EdgeCases) {
  // A zero-size disk, negative and missing temperatures.
  const std::vector<hardware::DiskInfo> disks = {DiskWithUsage(0, 0, 0, -5),
                                                 DiskWithUsage(100, 25, 75, 0)};
  const StorageSummary summary = ComputeStorageSummary(disks);
  // Neither -5 nor 0 counts toward the average, so with no reading left it is 0. The zero-size
  // disk adds nothing to the totals, giving 25 / 100 = 25.
  EXPECT_EQ(summary.avg_temp, 0.0);
  EXPECT_DOUBLE_EQ(summary.usage_percent, 25.0);
  auto entries = BuildStorageSummaryJson(disks, summary);
  // The zero-size disk shows 0 percent rather than a division by zero.
  EXPECT_EQ(entries["storage_usage_percents"], "0 / 25");
  EXPECT_EQ(entries["storage_temperatures"], "-5C / 0C");
  EXPECT_EQ(entries["storage_avg_temp"], "0");

  // An empty list: zeros and empty per-disk lists.
  entries = BuildStorageSummaryJson({}, ComputeStorageSummary({}));
  // All eleven keys are still present for an empty list.
  EXPECT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries["storage_disk_count"], "0");
  EXPECT_EQ(entries["storage_total_gb"], "0.000000");
  EXPECT_EQ(entries["storage_usage_percent"], "0.000000");
  EXPECT_EQ(entries["storage_temperatures"], "");

  // A broken sensor (not a number) must not make the text undefined.
  entries = BuildStorageSummaryJson(
      {DiskWithUsage(10, 1, 9, std::numeric_limits<double>::quiet_NaN())}, StorageSummary{});
  // A NaN reading prints as 0C. A default StorageSummary is passed, and it does not change this
  // entry's expected text.
  EXPECT_EQ(entries["storage_temperatures"], "0C");
}

}  // namespace
}  // namespace kestrune::service
