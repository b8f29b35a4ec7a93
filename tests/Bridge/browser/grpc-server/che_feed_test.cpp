/*
 * Checks BuildCheFeed, which turns one TelemetrySnapshot and a timestamp into an engine batch of
 * named metrics plus a list of processes, and ShouldLogCheFeed, which decides which hand-over
 * counts are logged. A table of cases pairs each snapshot with checks on the feed built from it at
 * timestamp 42. FullSnapshot gives one of each component, and Ids picks out component ids by type
 * so that groups can be counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/che_feed.h"

namespace kestrune::service {
namespace {

using Metric = Kestrune::CHE::CHEEngine::TelemetryBatch::Metric;

// Keeps the batch order and any duplicates, so the number of entries shows how many metrics each
// component gave.
std::vector<std::string> Ids(const CheFeed& feed, const std::string& type) {
  std::vector<std::string> ids;
  for (const Metric& m : feed.batch.metrics) {
    if (m.component_type == type) ids.push_back(m.component_id);
  }
  return ids;
}

// Core i reports usage i, and process i is named proc i, uses 2048 MB and has pid 100 + i, so each
// value can be traced back to where it came from.
TelemetrySnapshot FullSnapshot(int cores, int processes) {
  TelemetrySnapshot s;
  auto* cpu = s.mutable_cpu();
  cpu->set_utilization_percent(40);
  for (int i = 0; i < cores; ++i) cpu->add_core_usages(i);
  s.add_gpus()->set_utilization_percent(10);
  s.mutable_ram()->set_utilization_percent(55);
  s.add_storage_devices()->set_device_id("nvme0n1");
  s.add_network_adapters()->set_adapter_name("eth0");
  for (int i = 0; i < processes; ++i) {
    auto* p = s.add_top_processes();
    p->set_name("proc" + std::to_string(i));
    p->set_memory_mb(2048);
    p->set_pid(100 + i);
  }
  return s;
}

TEST(CheFeedTest, TheBatchFollowsTheSnapshot) {
  struct Case {
    std::string name;
    TelemetrySnapshot snapshot;
    std::function<void(const CheFeed&)> check;
  };
  std::vector<Case> cases;

  cases.push_back({"an empty snapshot gives an empty batch", TelemetrySnapshot{},
                   [](const CheFeed& feed) {
                     EXPECT_TRUE(feed.batch.metrics.empty());
                     EXPECT_TRUE(feed.processes.empty());
                     // The timestamp is passed through even when there are no metrics to carry it.
                     EXPECT_EQ(feed.batch.timestamp, 42);
                   }});
  {
    TelemetrySnapshot s;
    s.add_storage_devices();
    s.add_storage_devices();
    // Each disk gives five metrics and an empty id falls back to DISK0, so two disks give ten
    // entries with that one id.
    cases.push_back({"disks without an id are DISK0", s, [](const CheFeed& feed) {
                       EXPECT_EQ(Ids(feed, "Disk"), std::vector<std::string>(10, "DISK0"));
                     }});
  }
  {
    TelemetrySnapshot s;
    s.add_network_adapters()->set_adapter_name("Wi-Fi");
    s.add_network_adapters()->set_adapter_name("Wi-Fi");
    // Adapters are not merged by name: four metrics each, so eight entries all read "Wi-Fi".
    cases.push_back({"adapters with one name keep both groups", s, [](const CheFeed& feed) {
                       EXPECT_EQ(Ids(feed, "Network"), std::vector<std::string>(8, "Wi-Fi"));
                     }});
  }
  // The four overall CPU metrics come first, core usages fill indexes 4 to 11, and GPU metrics
  // start at index 12.
  cases.push_back({"cores follow the four overall metrics", FullSnapshot(8, 0),
                   [](const CheFeed& feed) {
                     const auto& m = feed.batch.metrics;
                     ASSERT_GE(m.size(), 12u);
                     EXPECT_EQ(m[0].metric_name, "utilization_percent");
                     EXPECT_EQ(m[1].metric_name, "temperature");
                     EXPECT_EQ(m[2].metric_name, "frequency");
                     EXPECT_EQ(m[3].metric_name, "power");
                     for (int i = 0; i < 8; ++i) {
                       EXPECT_EQ(m[4 + i].component_id, "Core" + std::to_string(i));
                       EXPECT_EQ(m[4 + i].metric_name, "usage");
                       EXPECT_EQ(m[4 + i].value, i);
                     }
                     EXPECT_EQ(m[12].component_type, "GPU");
                   }});
  // Memory goes to the engine's process list in GB (2048 MB is 2.0) with an empty path. The batch
  // ends with the last process's memory_mb and pid metrics.
  cases.push_back({"process memory in MB and GB", FullSnapshot(2, 1), [](const CheFeed& feed) {
                     ASSERT_EQ(feed.processes.size(), 1u);
                     EXPECT_EQ(feed.processes[0].name, "proc0");
                     EXPECT_EQ(feed.processes[0].path, "");
                     EXPECT_DOUBLE_EQ(feed.processes[0].memory, 2.0);
                     const auto& m = feed.batch.metrics;
                     const Metric& memory = m[m.size() - 2];
                     EXPECT_EQ(memory.component_type, "Process");
                     EXPECT_EQ(memory.metric_name, "memory_mb");
                     EXPECT_EQ(memory.value, 2048.0);
                     EXPECT_EQ(m.back().metric_name, "pid");
                     EXPECT_EQ(m.back().value, 100.0);
                   }});
  // With 6 cores and 10 processes this is 4 + 6 + 5 + 4 + 5 + 4 + 30 = 58 metrics.
  cases.push_back({"the count is 4 + N + 5 + 4 + 5 + 4 + 3P", FullSnapshot(6, 10),
                   [](const CheFeed& feed) {
                     EXPECT_EQ(feed.batch.metrics.size(), 4u + 6 + 5 + 4 + 5 + 4 + 3 * 10);
                     EXPECT_EQ(feed.processes.size(), 10u);
                   }});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(BuildCheFeed(c.snapshot, 42));
  }
}

TEST(CheFeedTest, OnlySomeHandOversAreLogged) {
  // The rule is pinned point by point: every listed count must keep its answer, logged in this
  // list and not logged in the next.
  for (int n : {1, 2, 5, 10, 20, 30, 90, 100, 150, 200, 1000}) {
    EXPECT_TRUE(ShouldLogCheFeed(n)) << n;
  }
  for (int n : {11, 19, 55, 101, 120, 199}) EXPECT_FALSE(ShouldLogCheFeed(n)) << n;
}

}  // namespace
}  // namespace kestrune::service
