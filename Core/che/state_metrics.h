#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::CHE {

// The engine's picture of the machine at one moment: input of activity
// detection, pattern memory, the LSTM network and the analyses. Every
// figure is 0 and every list empty after default construction; the time
// stamp is the current wall-clock time in 100-ns ticks since 1970 (read
// directly: a plain value type takes no clock).
//
// Threading: a value; copy it freely, one writer at a time.
struct StateMetrics {
  StateMetrics();

  double cpu_usage = 0.0;          // percent
  double cpu_temperature = 0.0;    // °C
  double gpu_usage = 0.0;          // percent
  double gpu_temperature = 0.0;    // °C
  double memory_usage = 0.0;       // percent
  double memory_utilization = 0.0; // percent, second copy
  double disk_io_rate = 0.0;       // largest read or write speed since the last reset
  double disk_read_rate = 0.0;
  double disk_write_rate = 0.0;
  double network_io_rate = 0.0;    // download, Mbps
  double network_rx_rate = 0.0;
  double network_tx_rate = 0.0;
  std::int32_t process_count = 0;
  std::int32_t aux_count_1 = 0;
  std::int32_t aux_count_2 = 0;
  double aux_value_1 = 0.0;
  double aux_value_2 = 0.0;
  double power_watts = 0.0;
  double fan_speed = 0.0;
  std::vector<std::string> active_processes;
  std::vector<std::string> extra_processes;
  std::int64_t timestamp = 0;  // 100-ns ticks since 1970
};

}  // namespace Kestrune::CHE
