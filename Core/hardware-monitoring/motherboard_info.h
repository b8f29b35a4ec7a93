#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::hardware {

// One voltage rail of the board.
struct VoltageSensorInfo {
  std::string name;
  std::string rail;
  double voltage_volts = 0.0;
  double min_voltage = 0.0;
  double max_voltage = 0.0;
  double nominal_voltage = 0.0;
  bool is_valid = false;
  std::int32_t data_source = 0;  // a DataSource code
};

// One fan, with the curve of its control when one is known.
struct FanSensorInfo {
  std::string name;
  std::string fan_id;
  std::int32_t rpm = 0;
  std::int32_t max_rpm = 3000;
  double duty_cycle_percent = 0.0;
  bool is_controllable = false;
  bool is_valid = false;
  std::string location;          // "Motherboard" or "System"
  std::int32_t data_source = 0;
  double pwm_percentage = 0.0;
  double target_temperature = 0.0;
  std::string fan_type = "Unknown";
  std::string control_mode = "Auto";
  std::vector<double> curve_temperature_points;
  std::vector<double> curve_speed_points;
  std::string curve_type;
  bool curve_is_custom = false;
};

// What one fan-speed control can do.
struct FanControlInfo {
  std::string fan_id;
  std::string control_mode;
  double target_temperature = 0.0;
  std::int32_t min_rpm = 0;
  std::int32_t max_rpm = 0;
  bool is_controllable = false;
  std::vector<double> curve_temperature_points;
  std::vector<double> curve_speed_points;
  std::string curve_type;
  bool curve_is_custom = false;
};

// One board temperature reading.
struct TemperatureSensorInfo {
  std::string name;
  double temperature_celsius = 0.0;
  std::int32_t data_source = 0;
  bool is_valid = false;
};

// One controllable output (fan, pump, lighting or voltage control).
struct ControlSensorInfo {
  std::string name;
  std::string control_type;      // "Fan", "Pump", "RGB", "Voltage", "Unknown"
  double percentage = 0.0;
  double target_value = 0.0;
  bool is_controllable = false;
  bool is_valid = false;
  std::int32_t data_source = 0;
};

// The shape shared by the clock, data-rate and load readings.
struct SensorReadingInfo {
  std::string name;
  std::string reading_type;
  double value = 0.0;            // MHz, Mbit/s or %
  double reference_value = 0.0;  // base frequency, highest rate or highest load
  bool is_valid = false;
  std::int32_t data_source = 0;
};

// One voltage-regulator reading.
struct VrmSensorInfo {
  std::string name;
  double temperature_celsius = 0.0;
  double voltage_volts = 0.0;
  double current_amperes = 0.0;
  double power_watts = 0.0;
  bool is_valid = false;
};

// One battery pack.
struct BatteryStatusInfo {
  std::string name;
  float charge_percent = 0.0F;
  float voltage = 0.0F;
  float current = 0.0F;
  float power_watts = 0.0F;      // above 0 charging, below 0 discharging
  float capacity_wh = 0.0F;
  float design_capacity_wh = 0.0F;
  float wear_level_percent = 0.0F;
  float temperature = 0.0F;
  std::int32_t charge_cycles = 0;
  std::string status = "Unknown";  // "Charging", "Discharging", "Full", "Idle"
  std::string health = "Unknown";  // "Good", "Fair", "Poor"
  std::int32_t time_remaining_minutes = -1;  // -1: not reported
  bool is_present = false;
};

// The main board and what hangs off it: identity, three board
// temperatures, rails, fans, controls, readings, batteries and lighting.
// A plain value, built afresh on every request.
struct MotherboardInfo {
  std::string model;                        // a copy of product
  std::string manufacturer = "Unknown";
  std::string product = "Unknown";
  std::string bios_version = "Unknown";
  std::string bios_date = "Unknown";
  std::string socket = "Unknown";
  std::string form_factor = "Unknown";
  std::string superio_chip = "Unknown";
  std::string motherboard_serial = "Unknown";
  std::string motherboard_part_number = "Unknown";
  std::string motherboard_version = "Unknown";
  std::string smbios_version = "Unknown";
  std::string smbios_major_version = "Unknown";
  std::string smbios_minor_version = "Unknown";
  double chipset_temperature_celsius = 0.0;  // -1 when the record has no temperature
  double pch_temperature_celsius = 0.0;
  double system_temperature_celsius = 0.0;
  std::vector<VoltageSensorInfo> voltage_sensors;
  std::vector<FanSensorInfo> fans;
  std::vector<FanControlInfo> fan_capabilities;
  std::vector<TemperatureSensorInfo> temperature_sensors;
  std::vector<ControlSensorInfo> control_sensors;
  std::vector<SensorReadingInfo> clock_sensors;
  std::vector<SensorReadingInfo> data_sensors;
  std::vector<SensorReadingInfo> load_sensors;
  bool rgb_supported = false;
  bool rgb_enabled = false;
  std::string rgb_mode = "Unknown";
  std::string rgb_color = "Unknown";
  std::int32_t rgb_brightness_percent = 0;
  std::int32_t rgb_speed_percent = 0;
  std::vector<BatteryStatusInfo> batteries;
  std::vector<std::string> rgb_available_modes;
  std::vector<VrmSensorInfo> vrm_sensors;
  std::int32_t data_source = 0;             // a DataSource code
};

}  // namespace kestrune::hardware
