// The small conversions of the telemetry service: data-source names,
// process rows and decision records.
#include <gtest/gtest.h>

#include "Bridge/browser/grpc-server/data_source_to_string.h"
#include "Bridge/browser/grpc-server/decision_record_to_proto.h"
#include "Bridge/browser/grpc-server/process_info_to_proto.h"
#include "tests/Core/che/decision_records_fixture.h"

namespace kestrune::service {
namespace {

// Codes 1 to 5 each have their own name, while 0, the out-of-range 6 and the negative -1 all come
// back as "Unknown".
TEST(DataSourceToStringTest, NamesEveryCode) {
  const struct {
    int code;
    const char* text;
  } cases[] = {{0, "Unknown"}, {1, "LHM"},      {2, "PDH"},     {3, "D3DKMT"},
               {4, "Direct"},  {5, "Smartctl"}, {6, "Unknown"}, {-1, "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(DataSourceToString(c.code), c.text) << c.code;
}

// Every field gets a distinct non-zero value so that each converter's choice of field shows in its
// output. The disk rates a, b and the total are 1, 2 and 4 MiB/s, and the total is not their sum,
// so a test can tell which one was read; the network total is receive plus send.
hardware::ProcessInfo FullRow() {
  hardware::ProcessInfo row;
  row.pid = 4242;
  row.name = "worker";
  row.executable_path = "/usr/bin/worker";
  row.cpu_percent = 12.5;
  row.memory_mb = 100;
  row.private_memory_mb = 80;
  row.private_working_set_mb = 60;
  row.gpu_percent = 7.0;
  row.gpu_memory_mb = 1.5;
  row.gpu_memory_committed = 2.25;
  row.gpu_engine = "3D";
  row.gpu_data_source = "D3DKMT";
  row.disk_bytes_per_sec_a = 1048576.0;
  row.disk_bytes_per_sec_b = 2 * 1048576.0;
  row.disk_bytes_per_sec = 4 * 1048576.0;
  row.network_recv_bytes_per_sec = 1048576.0;
  row.network_send_bytes_per_sec = 125000.0;
  row.network_bytes_per_sec = 1048576.0 + 125000.0;
  row.network_total_recv_bytes = 11;
  row.network_total_send_bytes = 22;
  row.connections_count = 3;
  row.uptime_seconds = 99;
  row.parent_name = "init";
  row.state = "SAFE";
  return row;
}

// Rates come out in MiB/s, as bytes per second divided by 1,048,576: a total disk rate of 4 ×
// 1,048,576 gives 4.0, and a receive rate of 1,048,576 gives 1.0.
TEST(ProcessConversionTest, FullConversionFillsEveryField) {
  ProcessMetrics m;
  ProcessInfoToProto(FullRow(), &m);
  EXPECT_EQ(m.pid(), 4242u);
  EXPECT_EQ(m.name(), "worker");
  EXPECT_EQ(m.executable_path(), "/usr/bin/worker");
  EXPECT_EQ(m.cpu_percent(), 12.5);
  // MiB figures are carried times 1024.
  EXPECT_EQ(m.memory_mb(), 100u * 1024);
  EXPECT_EQ(m.private_memory_mb(), 80u * 1024);
  EXPECT_EQ(m.private_working_set_mb(), 60u * 1024);
  EXPECT_EQ(m.gpu_percent(), 7.0);
  EXPECT_EQ(m.gpu_memory_mb(), 1.5 * 1024);
  EXPECT_EQ(m.gpu_memory_committed(), 2.25 * 1024);
  EXPECT_EQ(m.gpu_engine(), "3D");
  EXPECT_EQ(m.gpu_data_source(), "D3DKMT");
  EXPECT_EQ(m.disk_io_mbps(), 4.0);  // the total rate
  EXPECT_EQ(m.network_recv_mbps(), 1.0);
  // Quotients that are not whole are compared with EXPECT_DOUBLE_EQ, so the order of the
  // converter's arithmetic cannot fail the check by a rounding step.
  EXPECT_DOUBLE_EQ(m.network_send_mbps(), 125000.0 / 1048576.0);
  EXPECT_DOUBLE_EQ(m.network_io_mbps(), (1048576.0 + 125000.0) / 1048576.0);
  EXPECT_EQ(m.network_total_recv_bytes(), 11u);
  EXPECT_EQ(m.network_total_send_bytes(), 22u);
  EXPECT_EQ(m.connections_count(), 3u);
  EXPECT_EQ(m.parent_name(), "init");
  EXPECT_EQ(m.state(), "SAFE");
  EXPECT_EQ(m.uptime_seconds(), 99u);
}

// The disk list adds the two directions, 1 + 2 = 3 MiB/s, and ignores the total of 4. It still
// carries pid and memory, but the GPU, network, state, parent and uptime fields keep their proto
// defaults.
TEST(ProcessConversionTest, DiskAndNetworkListsSetOnlyTheirFields) {
  ProcessMetrics disk;
  DiskProcessToProto(FullRow(), &disk);
  EXPECT_EQ(disk.pid(), 4242u);
  EXPECT_EQ(disk.memory_mb(), 100u * 1024);
  EXPECT_EQ(disk.disk_io_mbps(), 3.0);  // the two directions added
  EXPECT_EQ(disk.network_recv_mbps(), 0.0);
  EXPECT_EQ(disk.gpu_percent(), 0.0);
  EXPECT_EQ(disk.state(), "");
  EXPECT_EQ(disk.parent_name(), "");
  EXPECT_EQ(disk.uptime_seconds(), 0u);

  ProcessMetrics net;
  NetworkProcessToProto(FullRow(), &net);
  // Megabits here: 1,048,576 B/s is 8.388608 Mbit/s, 125,000 B/s is 1.
  EXPECT_DOUBLE_EQ(net.network_recv_mbps(), 8.388608);
  EXPECT_DOUBLE_EQ(net.network_send_mbps(), 1.0);
  EXPECT_DOUBLE_EQ(net.network_io_mbps(), 9.388608);
  // The network list carries the connection count, parent and state, and leaves disk, GPU and
  // uptime at their defaults.
  EXPECT_EQ(net.connections_count(), 3u);
  EXPECT_EQ(net.parent_name(), "init");
  EXPECT_EQ(net.state(), "SAFE");
  EXPECT_EQ(net.disk_io_mbps(), 0.0);
  EXPECT_EQ(net.gpu_percent(), 0.0);
  EXPECT_EQ(net.uptime_seconds(), 0u);
}

// Times are ticks at 10,000 per millisecond, and the base kNewYearTicks comes out as
// 1,735,689,600,000 ms. In the first case, 19,999 ticks is 1.9999 ms and becomes 1 ms. In the
// second, the alarm's first sighting is 60,000 ms before the base, and 500 ms plus 9,999 ticks of
// the event becomes ...600500. In the third, times before the epoch become 0.
TEST(DecisionRecordToProtoTest, ConvertsTimesTiersReasonsAndTheEventsKey) {
  using namespace Kestrune::CHE::testing;
  constexpr std::int64_t kMs = 10'000;
  const struct {
    const char* name;
    bool alarm;
    std::int64_t first_seen, last_update, event_time;
    std::uint64_t first_ms, last_ms;
  } cases[] = {
      // Sub-millisecond remainders are cut.
      {"warning", false, kNewYearTicks + 19'999, kNewYearTicks + 3 * kMs, kNewYearTicks + 500 * kMs,
       1735689600001, 1735689600003},
      // An alarm first seen earlier is still updated at its event's time.
      {"alarm", true, kNewYearTicks - 60'000 * kMs, 0, kNewYearTicks + 500 * kMs + 9'999,
       1735689540000, 1735689600500},
      {"warning before 1970", false, -kMs, -1, kNewYearTicks, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> reasons = {"z-score 4.2", "rising", "above reference"};
    DecisionRecord out;
    // MakeAlarm takes no last-update time, so the alarm case's last_update of 0 is never passed,
    // and its last_updated_ms must come from the event time.
    if (c.alarm) {
      DecisionRecordToProto(MakeAlarm("id-1", MakeEvent("che_anomaly", c.event_time), c.first_seen,
                                      reasons),
                            &out);
    } else {
      DecisionRecordToProto(MakeEarlyWarning("id-1", MakeEvent("che_anomaly", c.event_time),
                                             c.first_seen, c.last_update, reasons),
                            &out);
    }
    // The component, metric, summary and evidence are the same in every case, because they come
    // from the shared fixture's record builders.
    EXPECT_EQ(out.id(), "id-1");
    EXPECT_EQ(out.component_type(), "Disk");
    EXPECT_EQ(out.component_id(), "C");
    EXPECT_EQ(out.metric_name(), "temperature");
    EXPECT_EQ(out.summary(), "Disk C: is hot");
    EXPECT_EQ(out.evidence(), "61.5 C against 55 C");
    // Confidence and tier follow the record kind: 0.9 for an alarm and 0.75 for an early warning.
    EXPECT_DOUBLE_EQ(out.confidence(), c.alarm ? 0.9 : 0.75);
    EXPECT_EQ(out.tier(), c.alarm ? "alarm" : "early_warning");
    EXPECT_EQ(out.first_detected_ms(), c.first_ms);
    EXPECT_EQ(out.last_updated_ms(), c.last_ms);
    EXPECT_EQ(std::vector<std::string>(out.reason_codes().begin(), out.reason_codes().end()),
              reasons);
    // Computed from the event; the record's own key is not used.
    EXPECT_EQ(out.proposal_key(), "Disk:C:temperature");
    EXPECT_EQ(out.source(), "che_engine");
  }
}

}  // namespace
}  // namespace kestrune::service
