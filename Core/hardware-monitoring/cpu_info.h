#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::hardware {

// What the service knows about the processor: identity (brand text, core and
// thread counts, caches, socket, process node, signature, die size, power
// features) and live figures (total and per-core load, per-core clocks,
// temperatures, voltage, package power, CPU fan). A plain value, built
// afresh on every request and returned by value.
struct CpuInfo {
  std::string name;                    // brand text, trimmed
  std::int32_t cores = 0;              // physical cores
  std::int32_t threads = 0;            // logical processors
  double utilization_percent = 0.0;    // total load, %
  double temperature_celsius = 0.0;    // package temperature
  double base_frequency = 0.0;         // MHz, highest per-core clock of the build
  double voltage_volts = 0.0;          // core voltage
  double power_watts = 0.0;            // package power
  std::int32_t fan_rpm = 0;            // CPU fan
  std::vector<double> core_usages;     // %, one per logical processor counter
  std::vector<double> core_temperatures;  // degrees C, by core index
  std::vector<double> core_frequencies;   // MHz, one per logical processor counter
  std::string l1_cache = "N/A";
  std::string l2_cache = "N/A";
  std::string l3_cache = "N/A";
  std::string socket_designation = "Unknown";
  std::string manufacturing_process = "Unknown";
  std::string stepping = "Unknown";    // "Family f Model m Stepping s"
  std::string die_size;                // empty when not known
  std::string c_states = "Unknown";
  std::string p_states = "Unknown";
  bool turbo_boost_enabled = false;
  std::string turbo_boost_status = "Unknown";
  std::int32_t data_source = 0;        // a DataSource code
};

}  // namespace kestrune::hardware
