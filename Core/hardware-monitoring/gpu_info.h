#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::hardware {

// One GPU fan: its speed and the duty of its control.
struct GpuFanReading {
  std::int32_t rpm = 0;
  double percent = 0.0;
};

// What the service knows about the primary graphics adapter. Without GPU
// readings the monitor's record is named "GPU Not Detected" (data_source
// 0); an empty name comes only from a monitor without an Impl. -1 in a numeric field means "not
// available". A plain value, built afresh on every request.
struct GpuInfo {
  std::string name;
  double utilization_percent = 0.0;
  double temperature_celsius = 0.0;
  double core_clock_mhz = 0.0;
  double memory_clock_mhz = 0.0;
  double memory_load_percent = 0.0;
  std::int32_t vram_total_mb = 0;
  std::int32_t vram_used_mb = 0;
  std::int32_t vram_free_mb = 0;
  double power_watts = 0.0;
  double voltage_volts = 0.0;
  std::int32_t fan_rpm = 0;                // speed of the first fan
  double hot_spot_temperature_celsius = 0.0;
  double shader_clock_mhz = 0.0;
  double memory_controller_load_percent = 0.0;
  double bus_interface_load_percent = 0.0;
  double video_engine_load_percent = 0.0;
  double bus_interface_load_max_percent = 0.0;
  double video_engine_load_max_percent = 0.0;
  double fan_percent = 0.0;                // duty of the first fan
  std::vector<GpuFanReading> fans;         // in name order
  std::string driver_version;
  std::string vendor_name;
  std::string vram_type;
  std::int32_t bus_width = 0;              // bits
  std::int32_t pcie_generation = 0;
  std::int32_t pcie_lanes = 0;
  bool driver_installed = false;
  std::string driver_status_message;
  std::int32_t data_source = 0;            // a DataSource code
};

}  // namespace kestrune::hardware
