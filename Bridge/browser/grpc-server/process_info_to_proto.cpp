/*
 * Copies one process row into the ProcessMetrics message in three shapes: the full row, the disk
 * list's subset and the network list's subset. Each shape first goes through FillProcessCommon for
 * identity, CPU and the three memory fields, then sets only its own fields on top. Fields a shape
 * does not set keep whatever `out` already held. All three shapes scale memory the same way but
 * report rates in different units: MiB per second for the full and disk shapes, megabits per
 * second for the network shape.
 */
#include "Bridge/browser/grpc-server/process_info_to_proto.h"

#include <cmath>
#include <cstdint>

namespace kestrune::service {
namespace {

constexpr double kBytesPerMiB = 1048576.0;
constexpr double kBytesPerMegabit = 125000.0;
constexpr double kKiBPerMiB = 1024.0;

// The row's MiB figure times 1024, cut toward zero. Formed as a double as
// the schema's readers expect; a product beyond the 64-bit range (which no
// real process reaches) saturates instead of being undefined.
std::uint64_t MiBTimes1024(std::uint64_t mib) {
  // Example: a row of 5 MiB gives 5 * 1024 = 5120. The bound 18446744073709551616.0 is 2^64, the
  // first value a uint64 cannot hold.
  const double product = static_cast<double>(mib) * kKiBPerMiB;
  if (!(product < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<std::uint64_t>(product);
}

void FillProcessCommon(const hardware::ProcessInfo& row, ProcessMetrics* out) {
  out->set_pid(row.pid);
  out->set_name(row.name);
  out->set_executable_path(row.executable_path);
  out->set_cpu_percent(row.cpu_percent);
  out->set_memory_mb(MiBTimes1024(row.memory_mb));
  out->set_private_memory_mb(MiBTimes1024(row.private_memory_mb));
  out->set_private_working_set_mb(MiBTimes1024(row.private_working_set_mb));
}

}  // namespace

void ProcessInfoToProto(const hardware::ProcessInfo& row, ProcessMetrics* out) {
  FillProcessCommon(row, out);
  out->set_gpu_percent(row.gpu_percent);
  // Uses the same 1024 factor as the memory fields, but the product is set as it is, without the
  // range check; for example 2.5 becomes 2560.
  out->set_gpu_memory_mb(row.gpu_memory_mb * kKiBPerMiB);
  out->set_gpu_memory_committed(row.gpu_memory_committed * kKiBPerMiB);
  out->set_gpu_engine(row.gpu_engine);
  out->set_gpu_data_source(row.gpu_data_source);
  // Example: 3,145,728 bytes per second / 1,048,576 = 3 MiB/s.
  out->set_disk_io_mbps(row.disk_bytes_per_sec / kBytesPerMiB);
  out->set_network_recv_mbps(row.network_recv_bytes_per_sec / kBytesPerMiB);
  out->set_network_send_mbps(row.network_send_bytes_per_sec / kBytesPerMiB);
  out->set_network_io_mbps(row.network_bytes_per_sec / kBytesPerMiB);
  out->set_network_total_recv_bytes(row.network_total_recv_bytes);
  out->set_network_total_send_bytes(row.network_total_send_bytes);
  out->set_connections_count(row.connections_count);
  out->set_parent_name(row.parent_name);
  out->set_state(row.state);
  out->set_uptime_seconds(row.uptime_seconds);
}

void DiskProcessToProto(const hardware::ProcessInfo& row, ProcessMetrics* out) {
  FillProcessCommon(row, out);
  // The two directions are added before dividing, so 1,048,576 + 524,288 bytes per second gives
  // 1.5.
  out->set_disk_io_mbps((row.disk_bytes_per_sec_a + row.disk_bytes_per_sec_b) / kBytesPerMiB);
}

void NetworkProcessToProto(const hardware::ProcessInfo& row, ProcessMetrics* out) {
  FillProcessCommon(row, out);
  out->set_network_total_recv_bytes(row.network_total_recv_bytes);
  out->set_network_total_send_bytes(row.network_total_send_bytes);
  out->set_connections_count(row.connections_count);
  out->set_parent_name(row.parent_name);
  out->set_state(row.state);
  // Example: 1,000,000 bytes per second / 125,000 = 8 megabits per second, where the full shape
  // would report the same rate as about 0.95 MiB/s.
  out->set_network_recv_mbps(row.network_recv_bytes_per_sec / kBytesPerMegabit);
  out->set_network_send_mbps(row.network_send_bytes_per_sec / kBytesPerMegabit);
  out->set_network_io_mbps(
      (row.network_send_bytes_per_sec + row.network_recv_bytes_per_sec) / kBytesPerMegabit);
}

}  // namespace kestrune::service
