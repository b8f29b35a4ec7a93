// Snapshot sections: each populate operation asks the facade for one record
// and copies it into its protobuf message. They log nothing of their own
// (apart from the timing lines of the motherboard and network queries) and
// let exceptions reach the caller, which logs them under the section's name.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <unordered_set>

#include "Bridge/browser/grpc-server/data_source_to_string.h"
#include "Bridge/browser/grpc-server/grpc_log.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/process_info_to_proto.h"
#include "Bridge/browser/grpc-server/storage_summary.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/gpu_info.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/memory_info.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/hardware-monitoring/network_adapter_info.h"
#include "Core/hardware-monitoring/process-monitoring/view_ids.h"
#include "proto/print_json.h"

namespace kestrune::service {
namespace {

// A motherboard query slower than this is reported as a warning.
constexpr std::int64_t kSlowMotherboardMs = 500;
// Rows of the CPU-first and the merged process lists.
constexpr std::uint64_t kMultiViewProcesses = 15;

// Signed 32-bit figures widen with their sign into the unsigned 64-bit
// fields, as the schema's consumers expect.
std::uint64_t Widen(std::int32_t value) {
  // Casting to int64 first makes a negative value sign-extend, so -1 becomes 18446744073709551615
  // rather than 4294967295, while 0 through INT32_MAX keep their value.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// Signed 32-bit counts keep their bit pattern in the unsigned 32-bit fields.
std::uint32_t Bits(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// Copies the two point lists exactly as given, with no check that they have the same length, then
// the curve's type and custom flag.
void FillCurve(FanCurve* curve, const std::vector<double>& temperatures,
               const std::vector<double>& speeds, const std::string& type, bool is_custom) {
  for (double t : temperatures) curve->add_temperature_points(t);
  for (double s : speeds) curve->add_speed_points(s);
  curve->set_curve_type(type);
  curve->set_is_custom(is_custom);
}

// Returns the literal "Unknown" for an empty string and the text unchanged otherwise.
std::string OrUnknown(const std::string& text) { return text.empty() ? "Unknown" : text; }

}  // namespace

// Fills the snapshot's single CPU message from one GetCpuInfo call; core_usages, core_frequencies
// and core_temperatures are copied as repeated fields in their original order.
void HardwareMonitorServiceImpl::PopulateCpuTelemetry(TelemetrySnapshot* snapshot) {
  const hardware::CpuInfo info = hardware_monitor_->GetCpuInfo();
  CpuTelemetry* cpu = snapshot->mutable_cpu();
  (*snapshot->mutable_data_sources())["CPU"] = DataSourceToString(info.data_source);

  // The per-core lists are copied before the derived figures below, which read the same vectors.
  for (double usage : info.core_usages) cpu->add_core_usages(usage);
  for (double clock : info.core_frequencies) cpu->add_core_frequencies(clock);
  for (double temperature : info.core_temperatures) cpu->add_core_temperatures(temperature);

  // Utilization stays 0 when the facade reports no positive figure and no per-core usages.
  double utilization = 0.0;
  // A reported figure above 0 wins; otherwise the plain mean of the core usages is used, e.g.
  // usages 20, 40 and 60 give 40.
  if (info.utilization_percent > 0) {
    utilization = info.utilization_percent;
  } else if (!info.core_usages.empty()) {
    utilization = std::accumulate(info.core_usages.begin(), info.core_usages.end(), 0.0) /
                  static_cast<double>(info.core_usages.size());
  }
  // Clamps to [0, 100], so a mean of 130 is sent as 100 and -5 as 0.
  cpu->set_utilization_percent(std::max(std::min(utilization, 100.0), 0.0));

  // The base frequency is only the fallback; the highest core clock replaces it when it is above
  // 0.
  double clock_mhz = info.base_frequency;
  if (!info.core_frequencies.empty()) {
    // max_element is only reached with a non-empty vector, so the dereference always has an
    // element.
    const double highest = *std::max_element(info.core_frequencies.begin(), info.core_frequencies.end());
    if (highest > 0) clock_mhz = highest;
  }
  // The facade figures are in MHz and the message wants GHz, e.g. 3600 MHz becomes 3.6.
  cpu->set_frequency_ghz(clock_mhz / 1000.0);

  cpu->set_temperature_celsius(info.temperature_celsius);
  cpu->set_voltage_volts(info.voltage_volts);
  cpu->set_power_watts(info.power_watts);
  // fan_rpm keeps its bit pattern, so a negative reading arrives as a large unsigned number.
  cpu->set_fan_rpm(Bits(info.fan_rpm));
  cpu->set_c_states(info.c_states);
  cpu->set_p_states(info.p_states);
  cpu->set_turbo_boost_enabled(info.turbo_boost_enabled);
  cpu->set_turbo_boost_status(info.turbo_boost_status);
}

// Always appends exactly one GPU entry per call, even when the facade found no GPU name.
void HardwareMonitorServiceImpl::PopulateGpuTelemetry(TelemetrySnapshot* snapshot) {
  const hardware::GpuInfo info = hardware_monitor_->GetGpuInfo();
  GpuTelemetry* gpu = snapshot->add_gpus();
  // An empty name is sent as the device id "GPU0".
  gpu->set_device_id(info.name.empty() ? "GPU0" : info.name);
  gpu->set_utilization_percent(info.utilization_percent);
  gpu->set_temperature_celsius(info.temperature_celsius);
  gpu->set_core_clock_mhz(info.core_clock_mhz);
  gpu->set_memory_clock_mhz(info.memory_clock_mhz);
  // VRAM figures are widened with their sign, so a negative sentinel becomes a very large unsigned
  // value.
  gpu->set_vram_usage_mb(Widen(info.vram_used_mb));
  gpu->set_vram_total_mb(Widen(info.vram_total_mb));
  gpu->set_hot_spot_temperature_celsius(info.hot_spot_temperature_celsius);
  gpu->set_shader_clock_mhz(info.shader_clock_mhz);
  gpu->set_memory_controller_load_percent(info.memory_controller_load_percent);
  gpu->set_bus_interface_load_percent(info.bus_interface_load_percent);
  gpu->set_video_engine_load_percent(info.video_engine_load_percent);
  gpu->set_bus_interface_load_max_percent(info.bus_interface_load_max_percent);
  gpu->set_video_engine_load_max_percent(info.video_engine_load_max_percent);
  gpu->set_power_watts(info.power_watts);
  gpu->set_voltage_volts(info.voltage_volts);
  gpu->set_driver_installed(info.driver_installed);
  gpu->set_driver_status_message(info.driver_status_message);
  (*snapshot->mutable_data_sources())["GPU"] = DataSourceToString(info.data_source);

  // A per-fan list takes precedence; fans are numbered by position as GPU_FAN_0, GPU_FAN_1 and so
  // on.
  if (!info.fans.empty()) {
    for (std::size_t i = 0; i < info.fans.size(); ++i) {
      FanSpeed* fan = gpu->add_fan_speeds();
      fan->set_fan_id("GPU_FAN_" + std::to_string(i));
      fan->set_rpm(Bits(info.fans[i].rpm));
      fan->set_duty_cycle_percent(info.fans[i].percent);
    }
  } else if (info.fan_rpm > 0) {
    FanSpeed* fan = gpu->add_fan_speeds();
    fan->set_fan_id("GPU_FAN");
    fan->set_rpm(Bits(info.fan_rpm));
    fan->set_duty_cycle_percent(info.fan_percent);
  }
}

// Copies one GetMemoryInfo record into the snapshot's RAM message, including one MemoryModuleInfo
// per module in the facade's order.
void HardwareMonitorServiceImpl::PopulateMemoryTelemetry(TelemetrySnapshot* snapshot) {
  const hardware::MemoryInfo info = hardware_monitor_->GetMemoryInfo();
  RamTelemetry* ram = snapshot->mutable_ram();
  (*snapshot->mutable_data_sources())["Memory"] = DataSourceToString(info.data_source);
  ram->set_utilization_percent(info.utilization_percent);
  // The megabyte totals are signed in the record and widened with their sign into the unsigned
  // fields.
  ram->set_total_mb(Widen(info.total_mb));
  ram->set_used_mb(Widen(info.used_mb));
  ram->set_available_mb(Widen(info.available_mb));
  ram->set_page_file_total_mb(Widen(info.page_file_total_mb));
  ram->set_page_file_usage_mb(Widen(info.page_file_usage_mb));
  // The virtual total and used fields are filled from the page-file figures, so they always equal
  // page_file_total_mb and page_file_usage_mb in the output.
  ram->set_virtual_total_mb(Widen(info.page_file_total_mb));
  ram->set_virtual_used_mb(Widen(info.page_file_usage_mb));
  ram->set_virtual_available_mb(Widen(info.virtual_available_mb));
  ram->set_paged_pool_mb(info.paged_pool_mb);
  ram->set_nonpaged_pool_mb(info.nonpaged_pool_mb);
  ram->set_committed_mb(info.committed_mb);
  ram->set_cached_mb(info.cached_mb);
  // Memory errors and voltage are sent as constants here and never come from the record.
  ram->set_memory_errors(0);
  ram->set_voltage_volts(0.0);
  ram->set_memory_type(info.memory_type);
  ram->set_memory_speed(info.memory_speed);
  ram->set_memory_manufacturer(info.memory_manufacturer);
  ram->set_memory_form_factor(info.memory_form_factor);
  ram->set_module_count(info.module_count);
  ram->set_bank_count(info.bank_count);
  // Module entries are appended, so the message must start without modules for the list to match
  // the record.
  for (const auto& module : info.modules) {
    MemoryModuleInfo* out = ram->add_modules();
    out->set_module_number(module.module_number);
    out->set_manufacturer(module.manufacturer);
    out->set_part_number(module.part_number);
    out->set_memory_type(module.memory_type);
    out->set_rated_speed(module.rated_speed);
    out->set_configured_speed(module.configured_speed);
    out->set_capacity(module.capacity);
    out->set_serial_number(module.serial_number);
    out->set_form_factor(module.form_factor);
    out->set_bank_label(module.bank_label);
    out->set_voltage(module.voltage);
    out->set_capacity_bytes(module.capacity_bytes);
    out->set_speed_mhz(module.speed_mhz);
    out->set_configured_speed_mhz(module.configured_speed_mhz);
    out->set_voltage_volts(module.voltage_volts);
  }
}

// Uses the cached disk list rather than querying the facade directly, so consecutive snapshots may
// carry the same disk data.
void HardwareMonitorServiceImpl::PopulateStorageTelemetry(TelemetrySnapshot* snapshot) {
  AddStorageTelemetry(snapshot, GetCachedDiskInfo());
}

void HardwareMonitorServiceImpl::AddStorageTelemetry(TelemetrySnapshot* snapshot,
                                                     const std::vector<hardware::DiskInfo>& disks) {
  // With no disks neither the storage summary keys nor any device entries are written.
  if (disks.empty()) return;

  // The summary pairs are written into data_sources, overwriting any existing entries under the
  // same keys.
  const auto entries = BuildStorageSummaryJson(disks, ComputeStorageSummary(disks));
  for (const auto& [key, value] : entries) (*snapshot->mutable_data_sources())[key] = value;

  // One StorageTelemetry entry is appended per disk, in the order of the input vector.
  for (const auto& disk : disks) {
    StorageTelemetry* out = snapshot->add_storage_devices();
    // The drive letter serves as the device id.
    out->set_device_id(disk.drive_letter);
    out->set_device_type(disk.device_type);
    out->set_smart_status(disk.smart_status);
    out->set_model_family(disk.model_family);
    out->set_model(disk.model);
    out->set_serial_number(disk.serial_number);
    out->set_firmware_version(disk.firmware_version);
    out->set_interface_type(disk.interface_type);
    out->set_interface_speed(disk.interface_speed);
    out->set_form_factor(disk.form_factor);
    out->set_read_speed_mbps(disk.read_speed_mbps);
    out->set_write_speed_mbps(disk.write_speed_mbps);
    // Throughput is the sum of the two directions, e.g. 120 MB/s read and 30 MB/s write give 150.
    out->set_io_throughput_mbps(disk.read_speed_mbps + disk.write_speed_mbps);
    out->set_usage_percent(disk.usage_percent);
    // Utilization carries the same figure as usage_percent, the disk's capacity use.
    out->set_utilization_percent(disk.usage_percent);
    // Capacity figures are signed in the record and widened with their sign into the unsigned
    // fields.
    out->set_total_gb(Widen(disk.total_gb));
    out->set_used_gb(Widen(disk.used_gb));
    out->set_free_gb(Widen(disk.free_gb));
    out->set_temperature_celsius(disk.temperature_celsius);
    // The rotation rate keeps its bit pattern, so a negative value becomes a large unsigned
    // number.
    out->set_rotation_rate_rpm(Bits(disk.rotation_rate_rpm));
    // Sensor values and sensor names are copied as two separate lists, matched only by position.
    for (double t : disk.temperature_sensors) out->add_temperature_sensors(t);
    for (const auto& name : disk.temperature_sensor_names) out->add_temperature_sensor_names(name);
    out->set_available_spare_percent(disk.available_spare_percent);
    out->set_available_spare_threshold(disk.available_spare_threshold);
    out->set_percentage_used(disk.percentage_used);
    out->set_data_units_read(disk.data_units_read);
    out->set_data_units_written(disk.data_units_written);
    out->set_host_read_commands(disk.host_read_commands);
    out->set_host_write_commands(disk.host_write_commands);
    out->set_controller_busy_time_minutes(disk.controller_busy_time_minutes);
    out->set_critical_warning(disk.critical_warning);
    out->set_power_cycles(disk.power_cycles);
    out->set_power_on_hours(disk.power_on_hours);
    out->set_unsafe_shutdowns(disk.unsafe_shutdowns);
    out->set_media_errors(disk.media_errors);
    out->set_reallocated_sectors(disk.reallocated_sectors);
    out->set_pending_sectors(disk.pending_sectors);
    out->set_min_temperature(disk.min_temperature);
    out->set_max_temperature(disk.max_temperature);
    out->set_time_above_60c_minutes(disk.time_above_60c_minutes);
    out->set_time_above_70c_minutes(disk.time_above_70c_minutes);
    out->set_time_above_80c_minutes(disk.time_above_80c_minutes);
    out->set_active_time_percent(disk.active_time_percent);
    out->set_average_response_time_ms(disk.average_response_time_ms);
    out->set_read_latency_ms(disk.read_latency_ms);
    out->set_write_latency_ms(disk.write_latency_ms);
    out->set_queue_length(disk.queue_length);
    out->set_read_iops(disk.read_iops);
    out->set_write_iops(disk.write_iops);
    out->set_thermal_throttling_active(disk.thermal_throttling_active);
    out->set_performance_calculating(disk.performance_calculating);
    out->set_total_bytes_written(disk.total_bytes_written);
    out->set_total_bytes_read(disk.total_bytes_read);
    out->set_estimated_remaining_life_days(disk.estimated_remaining_life_days);
    out->set_wear_leveling_count(disk.wear_leveling_count);
    out->set_thermal_state(disk.thermal_state);
    out->set_bytes_per_sector(disk.bytes_per_sector);
    out->set_physical_bytes_per_sector(disk.physical_bytes_per_sector);
    out->set_max_queue_depth(disk.max_queue_depth);
    out->set_is_removable(disk.is_removable);
    out->set_supports_trim(disk.supports_trim);
    out->set_write_cache_enabled(disk.write_cache_enabled);
    out->set_command_queuing_enabled(disk.command_queuing_enabled);
    out->set_predictive_failure(disk.predictive_failure);
    out->set_bad_sector_count(disk.bad_sector_count);
    out->set_pending_sector_count(disk.pending_sector_count);
    out->set_uncorrectable_sector_count(disk.uncorrectable_sector_count);
    out->set_temperature_warning_threshold(disk.temperature_warning_threshold);
    out->set_temperature_critical_threshold(disk.temperature_critical_threshold);
    out->set_power_consumption_watts(disk.power_consumption_watts);
    out->set_supports_power_management(disk.supports_power_management);
    out->set_supports_encryption(disk.supports_encryption);
    out->set_encryption_enabled(disk.encryption_enabled);
    out->set_supports_secure_erase(disk.supports_secure_erase);
    out->set_current_power_state(disk.current_power_state);
    out->set_wear_leveling_indicator(disk.wear_leveling_indicator);
    out->set_controller_temperature_celsius(disk.controller_temperature_celsius);
    out->set_program_erase_cycles(disk.program_erase_cycles);
    out->set_reserve_block_count(disk.reserve_block_count);
    out->set_pcie_link_errors(disk.pcie_link_errors);
    out->set_seek_error_rate(disk.seek_error_rate);
    out->set_command_timeouts(disk.command_timeouts);
    out->set_interface_errors(disk.interface_errors);
    out->set_crc_errors(disk.crc_errors);
    out->set_queue_full_events(disk.queue_full_events);
    out->set_daily_timeouts(disk.daily_timeouts);
    out->set_load_cycle_count(disk.load_cycle_count);
    out->set_g_sense_error_rate(disk.g_sense_error_rate);
    out->set_hardware_ecc_recovered(disk.hardware_ecc_recovered);
    out->set_cache_hit_rate(disk.cache_hit_rate);
    out->set_write_amplification(disk.write_amplification);
    out->set_background_scan_status(disk.background_scan_status);
    out->set_background_scan_progress(disk.background_scan_progress);
    out->set_background_scan_errors(disk.background_scan_errors);
    // Each SMART attribute maps value to current_value, worst to worst_value and raw to raw_value,
    // and the description field is filled from the record's reserved member.
    for (const auto& attribute : disk.smart_attributes) {
      SmartAttribute* a = out->add_smart_attributes();
      a->set_id(attribute.id);
      a->set_name(attribute.name);
      a->set_current_value(attribute.value);
      a->set_worst_value(attribute.worst);
      a->set_threshold(attribute.threshold);
      a->set_raw_value(attribute.raw);
      a->set_status(attribute.status);
      a->set_description(attribute.reserved);
    }
    // History samples keep their order; the interval field is sent as hours_ago and minutes_valid
    // as minutes_at_temperature.
    for (const auto& sample : disk.temperature_history) {
      TemperatureHistoryEntry* h = out->add_temperature_history();
      h->set_hours_ago(sample.interval);
      h->set_temperature_celsius(sample.temperature);
      h->set_minutes_at_temperature(sample.minutes_valid);
    }
  }
}

// Times only the GetMotherboardInfo call on the steady clock, then copies the record's sensor
// lists, temperatures, RGB state and batteries into the snapshot's motherboard message.
void HardwareMonitorServiceImpl::PopulateMotherboardTelemetry(TelemetrySnapshot* snapshot) {
  const auto started = clock_.SteadyNow();
  const hardware::MotherboardInfo info = hardware_monitor_->GetMotherboardInfo();
  // The elapsed time is truncated to whole milliseconds.
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - started).count();
  GrpcLog(LogLevel::DEBUG, fmt::format("[MOTHERBOARD] GetMotherboardInfo took {}ms", elapsed));
  // The threshold is strict: 500 ms logs only the debug line, and 501 ms also logs the warning.
  if (elapsed > kSlowMotherboardMs) {
    GrpcLog(LogLevel::WARN, fmt::format("[WARNING] GetMotherboardInfo took {}ms", elapsed));
  }

  MotherboardTelemetry* board = snapshot->mutable_motherboard();
  // Each sensor list is appended in the record's order, and each entry gets its own data-source
  // string next to the section-wide one.
  for (const auto& v : info.voltage_sensors) {
    VoltageSensor* out = board->add_voltage_sensors();
    out->set_name(v.name);
    out->set_rail(v.rail);
    out->set_voltage_volts(v.voltage_volts);
    out->set_min_voltage(v.min_voltage);
    out->set_max_voltage(v.max_voltage);
    out->set_nominal_voltage(v.nominal_voltage);
    out->set_is_valid(v.is_valid);
    out->set_data_source(DataSourceToString(v.data_source));
  }
  for (const auto& f : info.fans) {
    MotherboardFanSensor* out = board->add_enhanced_fans();
    out->set_name(f.name);
    out->set_location(f.location);
    out->set_rpm(Bits(f.rpm));
    out->set_max_rpm(Bits(f.max_rpm));
    out->set_duty_cycle_percent(f.duty_cycle_percent);
    out->set_pwm_percentage(f.pwm_percentage);
    out->set_target_temperature(f.target_temperature);
    out->set_is_controllable(f.is_controllable);
    out->set_is_valid(f.is_valid);
    out->set_fan_type(f.fan_type);
    out->set_control_mode(f.control_mode);
    // A curve is attached only when it has temperature points; otherwise current_curve is left
    // unset.
    if (!f.curve_temperature_points.empty()) {
      FillCurve(out->mutable_current_curve(), f.curve_temperature_points, f.curve_speed_points,
                f.curve_type, f.curve_is_custom);
    }
  }
  for (const auto& c : info.fan_capabilities) {
    FanControlCapabilities* out = board->add_fan_capabilities();
    out->set_fan_id(c.fan_id);
    out->set_control_mode(c.control_mode);
    out->set_target_temperature(c.target_temperature);
    out->set_min_rpm(c.min_rpm);
    out->set_max_rpm(c.max_rpm);
    out->set_is_controllable(c.is_controllable);
    // The same rule applies to capability curves: without temperature points fan_curve stays
    // unset.
    if (!c.curve_temperature_points.empty()) {
      FillCurve(out->mutable_fan_curve(), c.curve_temperature_points, c.curve_speed_points,
                c.curve_type, c.curve_is_custom);
    }
  }
  for (const auto& c : info.control_sensors) {
    ControlSensor* out = board->add_control_sensors();
    out->set_name(c.name);
    out->set_control_type(c.control_type);
    out->set_percentage(c.percentage);
    out->set_target_value(c.target_value);
    out->set_is_controllable(c.is_controllable);
    out->set_is_valid(c.is_valid);
    out->set_data_source(DataSourceToString(c.data_source));
  }
  // Clock, data and load readings share one record shape; value and reference_value become the
  // current and base or maximum figures of each message.
  for (const auto& r : info.clock_sensors) {
    ClockSensor* out = board->add_clock_sensors();
    out->set_name(r.name);
    out->set_clock_type(r.reading_type);
    out->set_frequency_mhz(r.value);
    out->set_base_frequency_mhz(r.reference_value);
    out->set_is_valid(r.is_valid);
    out->set_data_source(DataSourceToString(r.data_source));
  }
  for (const auto& r : info.data_sensors) {
    DataSensor* out = board->add_data_sensors();
    out->set_name(r.name);
    out->set_data_type(r.reading_type);
    out->set_rate_mbps(r.value);
    out->set_max_rate_mbps(r.reference_value);
    out->set_is_valid(r.is_valid);
    out->set_data_source(DataSourceToString(r.data_source));
  }
  for (const auto& r : info.load_sensors) {
    LoadSensor* out = board->add_load_sensors();
    out->set_name(r.name);
    out->set_load_type(r.reading_type);
    out->set_load_percent(r.value);
    out->set_max_load_percent(r.reference_value);
    out->set_is_valid(r.is_valid);
    out->set_data_source(DataSourceToString(r.data_source));
  }
  for (const auto& v : info.vrm_sensors) {
    VRMSensor* out = board->add_vrm_sensors();
    out->set_name(v.name);
    out->set_temperature_celsius(v.temperature_celsius);
    out->set_voltage_volts(v.voltage_volts);
    out->set_current_amperes(v.current_amperes);
    out->set_power_watts(v.power_watts);
    out->set_is_valid(v.is_valid);
  }
  // Chipset, PCH and system temperatures are copied as plain scalars.
  board->set_chipset_temperature_celsius(info.chipset_temperature_celsius);
  board->set_pch_temperature_celsius(info.pch_temperature_celsius);
  board->set_system_temperature_celsius(info.system_temperature_celsius);

  RGBStatus* rgb = board->mutable_rgb_status();
  rgb->set_is_supported(info.rgb_supported);
  rgb->set_is_enabled(info.rgb_enabled);
  // Empty mode or color strings are sent as "Unknown", so the client never receives an empty value
  // in these two fields.
  rgb->set_mode(OrUnknown(info.rgb_mode));
  rgb->set_color(OrUnknown(info.rgb_color));
  // Brightness and speed keep their bit pattern, so a negative value becomes a large unsigned
  // number.
  rgb->set_brightness_percent(Bits(info.rgb_brightness_percent));
  rgb->set_speed_percent(Bits(info.rgb_speed_percent));
  for (const auto& mode : info.rgb_available_modes) rgb->add_available_modes(mode);

  for (const auto& b : info.batteries) {
    // Absent batteries are skipped entirely, so every battery that is sent has is_present set to
    // true.
    if (!b.is_present) continue;
    BatteryInfo* out = board->add_batteries();
    out->set_name(b.name);
    out->set_charge_percent(b.charge_percent);
    out->set_voltage(b.voltage);
    out->set_current(b.current);
    out->set_power_watts(b.power_watts);
    out->set_capacity_wh(b.capacity_wh);
    out->set_design_capacity_wh(b.design_capacity_wh);
    out->set_wear_level_percent(b.wear_level_percent);
    out->set_temperature(b.temperature);
    out->set_charge_cycles(b.charge_cycles);
    out->set_status(b.status);
    out->set_health(b.health);
    out->set_time_remaining_minutes(b.time_remaining_minutes);
    out->set_is_present(b.is_present);
  }
  (*snapshot->mutable_data_sources())["Motherboard"] = DataSourceToString(info.data_source);
}

// Copies each named network adapter from the facade into its own NetworkTelemetry entry.
void HardwareMonitorServiceImpl::PopulateNetworkTelemetry(TelemetrySnapshot* snapshot) {
  // This section returns quietly when no facade is attached, while the other sections dereference
  // it directly.
  if (!hardware_monitor_) return;
  const std::vector<hardware::NetworkAdapterInfo> adapters = hardware_monitor_->GetNetworkAdapters();
  GrpcLog(LogLevel::DEBUG,
          fmt::format("[PopulateNetworkTelemetry] Found {} network adapters", adapters.size()));
  bool any = false;
  for (const auto& a : adapters) {
    // Adapters with an empty name are dropped, and they do not count toward setting the data
    // source.
    if (a.adapter_name.empty()) continue;
    // Records that at least one adapter was kept; the data-source entry below depends on it.
    any = true;
    NetworkTelemetry* out = snapshot->add_network_adapters();
    out->set_adapter_name(a.adapter_name);
    out->set_adapter_id(a.adapter_id);
    out->set_download_mbps(a.download_mbps);
    out->set_upload_mbps(a.upload_mbps);
    // Throughput is the sum of download and upload, e.g. 80 and 20 Mbps give 100.
    out->set_throughput_mbps(a.download_mbps + a.upload_mbps);
    out->set_latency_ms(a.latency_ms);
    out->set_latency_host(a.latency_host);
    out->set_ip_address(a.ip_address);
    out->set_subnet_mask(a.subnet_mask);
    out->set_default_gateway(a.default_gateway);
    out->set_mac_address(a.mac_address);
    for (const auto& dns : a.dns_servers) out->add_dns_servers(dns);
    out->set_manufacturer(a.manufacturer);
    out->set_model(a.model);
    out->set_description(a.description);
    out->set_connection_type(a.connection_type);
    out->set_physical_medium(a.physical_medium);
    out->set_connection_state(a.connection_state);
    out->set_duplex_mode(a.duplex_mode);
    out->set_driver_version(a.driver_version);
    out->set_driver_date(a.driver_date);
    out->set_is_wireless(a.is_wireless);
    out->set_is_connected(a.is_connected);
    out->set_dhcp_enabled(a.dhcp_enabled);
    out->set_link_speed_mbps(a.link_speed_mbps);
    out->set_bytes_sent(a.bytes_sent);
    out->set_bytes_received(a.bytes_received);
    out->set_errors_sent(a.errors_sent);
    out->set_errors_received(a.errors_received);
    out->set_packets_discarded_in(a.packets_discarded_in);
    out->set_packets_discarded_out(a.packets_discarded_out);
    out->set_multicast_packets_in(a.multicast_packets_in);
    out->set_multicast_packets_out(a.multicast_packets_out);
    out->set_broadcast_packets_in(a.broadcast_packets_in);
    out->set_broadcast_packets_out(a.broadcast_packets_out);
    // The packet counters are signed in the record and widened with their sign into the unsigned
    // fields.
    out->set_packets_sent(Widen(a.packets_sent));
    out->set_packets_received(Widen(a.packets_received));
    out->set_mtu_size(a.mtu_size);
    out->set_network_utilization_percent(a.network_utilization_percent);
  }
  // The "Network" data-source entry is written only when at least one named adapter was kept;
  // otherwise the absence is logged at debug level.
  if (any) {
    (*snapshot->mutable_data_sources())["Network"] = "Windows Network APIs";
  } else {
    GrpcLog(LogLevel::DEBUG, "[NETWORK] No network adapters found");
  }
}

// Fills top_processes only from the CPU-ranked list of up to 15 rows, and logs the two debug
// notices on every call.
void HardwareMonitorServiceImpl::PopulateMultiViewProcessTelemetry(TelemetrySnapshot* snapshot) {
  const auto by_cpu = hardware_monitor_->GetTopProcesses(
      hardware::TopProcessKind(hardware::kCpuView), kMultiViewProcesses);
  for (const auto& row : by_cpu) {
    ProcessInfoToProto(row, snapshot->add_top_processes());
  }
  GrpcLog(LogLevel::DEBUG, "    [MULTI-VIEW] DEPRECATED: Using CPU-prioritized fallback - ");
  GrpcLog(LogLevel::DEBUG,
          "    [MULTI-VIEW] RECOMMENDATION: Use separate GetCpuProcesses() and GetMemoryProcesses() "
          "endpoints");
}

// Builds top_processes as the CPU-ranked list followed by memory-ranked rows whose pid has not
// been emitted yet, giving at most 30 rows.
void HardwareMonitorServiceImpl::PopulateProcessTelemetry(TelemetrySnapshot* snapshot) {
  const auto by_cpu = hardware_monitor_->GetTopProcesses(
      hardware::TopProcessKind(hardware::kCpuView), kMultiViewProcesses);
  const auto by_memory = hardware_monitor_->GetTopProcesses(
      hardware::TopProcessKind(hardware::kMemoryView), kMultiViewProcesses);
  // Collects the pids already emitted so that the memory pass skips them.
  std::unordered_set<std::uint32_t> listed;
  // Every CPU row is emitted, even one whose pid repeats inside the CPU list, because the result
  // of insert is not checked here.
  for (const auto& row : by_cpu) {
    listed.insert(row.pid);
    ProcessInfoToProto(row, snapshot->add_top_processes());
  }
  for (const auto& row : by_memory) {
    // insert returns false for a pid already present, e.g. CPU pids 4, 8 and memory pids 8, 12
    // give the rows 4, 8, 12.
    if (!listed.insert(row.pid).second) continue;
    ProcessInfoToProto(row, snapshot->add_top_processes());
  }
}

// Serializes the cached network telemetry snapshot to JSON and returns an error document instead
// of throwing.
std::string HardwareMonitorServiceImpl::SnapshotToJson() {
  try {
    const TelemetrySnapshot network = GetCachedNetworkTelemetry();
    std::string json;
    const auto status = PrintJson(network, &json);
    // A failed conversion returns a JsonError body that includes the converter's message.
    if (!status.ok()) return JsonError("JSON conversion failed: " + std::string(status.message()));
    return json;
  } catch (const std::exception& e) {
    // Any std::exception from the cache or the printer is also turned into a JsonError body.
    return JsonError(e.what());
  }
}

}  // namespace kestrune::service
