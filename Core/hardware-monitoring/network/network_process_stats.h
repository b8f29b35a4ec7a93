#pragma once

#include <cstdint>
#include <string>

namespace kestrune::hardware {

// The network figures of one process.
struct NetworkProcessStats {
  std::uint32_t pid = 0;
  std::string process_name;
  double receive_rate = 0.0;  // bytes per second
  double send_rate = 0.0;     // bytes per second
  std::uint64_t total_received = 0;
  std::uint64_t total_sent = 0;
  std::uint32_t connection_count = 0;
  std::int64_t last_update = 0;  // steady-clock nanoseconds; 0 before the first rate
};

}  // namespace kestrune::hardware
