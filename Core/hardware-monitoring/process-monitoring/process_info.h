#pragma once

#include <cstdint>
#include <string>

namespace kestrune::hardware {

// One row of a process view: what the system shows or stores about one
// process at one moment. Memory figures are MiB (bytes >> 20); CPU percent is
// a share of the whole machine. Rows are values, copied out of the views.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name;
  std::string executable_path;  // image path, or a service host's service text
  double cpu_percent = 0.0;
  std::uint64_t memory_mb = 0;               // working set
  std::uint64_t private_memory_mb = 0;       // commit charge
  std::uint64_t private_working_set_mb = 0;  // measured or estimated
  double gpu_percent = 0.0;
  double gpu_memory_mb = 0.0;         // dedicated
  double gpu_memory_committed = 0.0;  // dedicated plus shared
  std::string gpu_engine;
  std::string gpu_data_source;
  // Nothing measures disk throughput per process or process uptime; these
  // stay 0 and the disk view stays empty.
  double disk_bytes_per_sec_a = 0.0;
  double disk_bytes_per_sec_b = 0.0;
  double disk_bytes_per_sec = 0.0;
  double network_recv_bytes_per_sec = 0.0;
  double network_send_bytes_per_sec = 0.0;
  double network_bytes_per_sec = 0.0;  // receive plus send
  std::uint64_t network_total_recv_bytes = 0;
  std::uint64_t network_total_send_bytes = 0;
  std::uint32_t connections_count = 0;
  std::uint32_t uptime_seconds = 0;
  std::string trust_verdict = "SAFE";  // "SAFE", "CHECKING" or "SUSPICIOUS"
  std::string trust_reason;
  std::string parent_name;  // parent's display name, "Unknown" once it has gone
  std::string state;        // the verdict as published to the user interface
};

}  // namespace kestrune::hardware
