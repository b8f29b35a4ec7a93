#pragma once

#include <cstdint>
#include <string>

namespace kestrune::hardware {

// The GPU figures of one process.
struct GpuProcessInfo {
  std::uint32_t pid = 0;
  std::string process_name;
  std::uint64_t dedicated_bytes = 0;
  std::uint64_t shared_bytes = 0;
  double gpu_usage = 0.0;      // percent of the busiest engine
  std::string engine_name;     // busiest engine; empty when none ran
  std::uint64_t running_time = 0;  // busiest engine's running time, 100-ns units
};

}  // namespace kestrune::hardware
