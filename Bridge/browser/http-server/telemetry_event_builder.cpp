/*
 * Builds the JSON text of one telemetry server-sent event from a TelemetrySnapshot, choosing its
 * sections by a view id. BuildTelemetrySseJson opens the top-level JsonObjectWriter and hands the
 * string of each member it opens to a section writer (CPU, RAM, GPUs, motherboard, network
 * adapters, storage), and each of these opens its own nested JsonObjectWriter on that string. A
 * detail flag, true only when the view is the section's own view, decides whether a section adds
 * its long tail of fields. The storage summary is not taken from the device records but parsed
 * from text values in the snapshot's data_sources map.
 */
#include "Bridge/browser/http-server/telemetry_event_builder.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "Bridge/browser/http-server/http_text.h"
#include "Core/hardware-monitoring/process-monitoring/view_ids.h"
#include "Core/shared-utils/json_text.h"

namespace kestrune::service {
namespace {

using hardware::kCpuView;
using hardware::kDashboardView;
using hardware::kDiskView;
using hardware::kGpuView;
using hardware::kMemoryView;
using hardware::kMotherboardView;
using hardware::kNetworkView;

// 2^30 bytes, used to turn a module's byte count into whole GiB.
constexpr double kBytesPerGiB = 1073741824.0;

// Each element goes through SixDigitJsonNumber; used for the per-core usage and temperature
// arrays.
void NumberArray(std::string& out, const google::protobuf::RepeatedField<double>& values) {
  WriteJsonArray(out, values, [](std::string& o, double v) { o += SixDigitJsonNumber(v); });
}

// Utilization is written unconditionally; with detail false, which the dashboard and motherboard
// views pass, only the first three calls run.
void WriteCpu(std::string& out, const kestrune::CpuTelemetry& cpu, bool detail) {
  JsonObjectWriter w(out);
  w.Num("utilizationPercent", cpu.utilization_percent());
  w.NumIfPositive("temperatureCelsius", cpu.temperature_celsius());
  w.NumIfPositive("frequencyGhz", cpu.frequency_ghz());
  if (!detail) return;
  w.NumIfPositive("voltageVolts", cpu.voltage_volts());
  // Per-core arrays are added only when non-empty, so the member is missing rather than empty when
  // there is no per-core data.
  if (cpu.core_usages_size() > 0) NumberArray(w.Member("coreUsages"), cpu.core_usages());
  if (cpu.core_temperatures_size() > 0) {
    NumberArray(w.Member("coreTemperatures"), cpu.core_temperatures());
  }
  w.UnsignedIfNonZero("fanRpm", cpu.fan_rpm());
  w.NumIfPositive("powerWatts", cpu.power_watts());
}

// One entry of the RAM modules array; a capacity text from the snapshot wins over the byte count.
void WriteModule(std::string& out, const kestrune::MemoryModuleInfo& module) {
  JsonObjectWriter w(out);
  w.StrIfSet("manufacturer", module.manufacturer());
  w.StrIfSet("partNumber", module.part_number());
  w.StrIfSet("memoryType", module.memory_type());
  w.StrIfSet("serialNumber", module.serial_number());
  w.StrIfSet("bankLabel", module.bank_label());
  w.StrIfSet("formFactor", module.form_factor());
  w.NumIfNonZero("ratedSpeed", static_cast<double>(module.speed_mhz()));
  w.NumIfNonZero("configuredSpeed", static_cast<double>(module.configured_speed_mhz()));
  w.NumIfPositive("voltage", module.voltage_volts());
  if (!module.capacity().empty()) {
    w.Str("capacity", module.capacity());
  } else if (module.capacity_bytes() != 0) {
    // Rounds to the nearest GiB by adding 0.5 before truncation; e.g. 17179869184 bytes gives 16.5
    // → "16 GB", and 8455716864 bytes (7.875 GiB) gives 8.375 → "8 GB".
    const auto gib = static_cast<std::uint64_t>(
        static_cast<double>(module.capacity_bytes()) / kBytesPerGiB + 0.5);
    w.Str("capacity", std::to_string(gib) + " GB");
  }
}

// Outside the memory view only utilization and available memory are written; the totals, page
// file, module details and counts need detail.
void WriteRam(std::string& out, const kestrune::RamTelemetry& ram, bool detail) {
  JsonObjectWriter w(out);
  w.Num("utilizationPercent", ram.utilization_percent());
  w.UnsignedIfNonZero("availableMb", ram.available_mb());
  if (!detail) return;
  w.UnsignedIfNonZero("totalMb", ram.total_mb());
  w.UnsignedIfNonZero("usedMb", ram.used_mb());
  w.UnsignedIfNonZero("pageFileUsageMb", ram.page_file_usage_mb());
  w.UnsignedIfNonZero("pageFileTotalMb", ram.page_file_total_mb());
  w.StrIfSet("memoryType", ram.memory_type());
  w.StrIfSet("memorySpeed", ram.memory_speed());
  w.StrIfSet("memoryManufacturer", ram.memory_manufacturer());
  w.StrIfSet("memoryFormFactor", ram.memory_form_factor());
  // The counts are signed, so the > 0 test also leaves out a negative count.
  if (ram.module_count() > 0) w.Signed("moduleCount", ram.module_count());
  if (ram.bank_count() > 0) w.Signed("bankCount", ram.bank_count());
  if (ram.modules_size() > 0) WriteJsonArray(w.Member("modules"), ram.modules(), WriteModule);
}

// deviceId and utilization are written unconditionally; clocks, loads, power, voltage and fans
// need detail.
void WriteGpu(std::string& out, const kestrune::GpuTelemetry& gpu, bool detail) {
  JsonObjectWriter w(out);
  w.Str("deviceId", gpu.device_id());
  w.Num("utilizationPercent", gpu.utilization_percent());
  w.NumIfPositive("temperatureCelsius", gpu.temperature_celsius());
  w.NumIfNonZero("vramUsageMb", static_cast<double>(gpu.vram_usage_mb()));
  if (!detail) return;
  w.NumIfPositive("coreClockMhz", gpu.core_clock_mhz());
  w.NumIfPositive("memoryClockMhz", gpu.memory_clock_mhz());
  w.NumIfPositive("shaderClockMhz", gpu.shader_clock_mhz());
  w.NumIfPositive("memoryControllerLoadPercent", gpu.memory_controller_load_percent());
  w.NumIfPositive("busInterfaceLoadPercent", gpu.bus_interface_load_percent());
  w.NumIfPositive("busInterfaceLoadMaxPercent", gpu.bus_interface_load_max_percent());
  w.NumIfPositive("videoEngineLoadPercent", gpu.video_engine_load_percent());
  w.NumIfPositive("videoEngineLoadMaxPercent", gpu.video_engine_load_max_percent());
  w.NumIfPositive("hotSpotTemperatureCelsius", gpu.hot_spot_temperature_celsius());
  w.NumIfPositive("powerWatts", gpu.power_watts());
  w.NumIfPositive("voltageVolts", gpu.voltage_volts());
  // Each fan becomes an object of its id and its rpm converted to a double.
  if (gpu.fan_speeds_size() > 0) {
    WriteJsonArray(w.Member("fanSpeeds"), gpu.fan_speeds(),
                   [](std::string& o, const kestrune::FanSpeed& fan) {
                     JsonObjectWriter f(o);
                     f.Str("fanId", fan.fan_id());
                     f.Num("rpm", static_cast<double>(fan.rpm()));
                   });
  }
}

// A template over the repeated fan field type that writes only each fan's rpm, with no id, unlike
// the GPU fans; its callers invoke it without a size check.
template <typename Fans>
void RpmArray(std::string& out, const Fans& fans) {
  WriteJsonArray(out, fans, [](std::string& o, const auto& fan) {
    JsonObjectWriter f(o);
    f.Num("rpm", static_cast<double>(fan.rpm()));
  });
}

// The reading itself is written unconditionally, while min, max and nominal are optional; the
// sensor writers below follow the same pattern of optional name and flags.
void WriteVoltage(std::string& out, const kestrune::VoltageSensor& s) {
  JsonObjectWriter w(out);
  w.StrIfSet("name", s.name());
  w.Num("voltageVolts", s.voltage_volts());
  w.NumIfNonZero("minVoltage", s.min_voltage());
  w.NumIfNonZero("maxVoltage", s.max_voltage());
  w.NumIfNonZero("nominalVoltage", s.nominal_voltage());
  w.TrueIfSet("isValid", s.is_valid());
  w.StrIfSet("dataSource", s.data_source());
}

// Unlike WriteVoltage, every numeric reading here goes through the NonZero form, including the
// temperature.
void WriteVrm(std::string& out, const kestrune::VRMSensor& s) {
  JsonObjectWriter w(out);
  w.StrIfSet("name", s.name());
  w.NumIfNonZero("temperatureCelsius", s.temperature_celsius());
  w.NumIfNonZero("voltageVolts", s.voltage_volts());
  w.NumIfNonZero("currentAmperes", s.current_amperes());
  w.NumIfNonZero("powerWatts", s.power_watts());
  w.TrueIfSet("isValid", s.is_valid());
}

void WriteControl(std::string& out, const kestrune::ControlSensor& s) {
  JsonObjectWriter w(out);
  w.StrIfSet("name", s.name());
  w.StrIfSet("controlType", s.control_type());
  w.NumIfNonZero("percentage", s.percentage());
  w.NumIfNonZero("targetValue", s.target_value());
  w.TrueIfSet("isControllable", s.is_controllable());
  w.TrueIfSet("isValid", s.is_valid());
  w.StrIfSet("dataSource", s.data_source());
}

void WriteClock(std::string& out, const kestrune::ClockSensor& s) {
  JsonObjectWriter w(out);
  w.StrIfSet("name", s.name());
  w.StrIfSet("clockType", s.clock_type());
  w.NumIfNonZero("frequencyMhz", s.frequency_mhz());
  w.NumIfNonZero("baseFrequencyMhz", s.base_frequency_mhz());
  w.TrueIfSet("isValid", s.is_valid());
  w.StrIfSet("dataSource", s.data_source());
}

void WriteData(std::string& out, const kestrune::DataSensor& s) {
  JsonObjectWriter w(out);
  w.StrIfSet("name", s.name());
  w.StrIfSet("dataType", s.data_type());
  w.NumIfNonZero("rateMbps", s.rate_mbps());
  w.NumIfNonZero("maxRateMbps", s.max_rate_mbps());
  w.TrueIfSet("isValid", s.is_valid());
  w.StrIfSet("dataSource", s.data_source());
}

void WriteLoad(std::string& out, const kestrune::LoadSensor& s) {
  JsonObjectWriter w(out);
  w.StrIfSet("loadType", s.load_type());
  w.NumIfNonZero("loadPercent", s.load_percent());
  w.NumIfNonZero("maxLoadPercent", s.max_load_percent());
  w.TrueIfSet("isValid", s.is_valid());
  w.StrIfSet("dataSource", s.data_source());
}

// Temperatures and both fan lists go out in every view that includes the board; detail adds the
// sensor arrays, MSI features and RGB status, and the three counts at the end are written either
// way.
void WriteMotherboard(std::string& out, const kestrune::MotherboardTelemetry& board, bool detail) {
  JsonObjectWriter w(out);
  w.NumIfPositive("chipsetTemperatureCelsius", board.chipset_temperature_celsius());
  w.NumIfPositive("pchTemperatureCelsius", board.pch_temperature_celsius());
  w.NumIfPositive("systemTemperatureCelsius", board.system_temperature_celsius());
  RpmArray(w.Member("enhancedFans"), board.enhanced_fans());
  RpmArray(w.Member("systemFans"), board.system_fans());
  if (detail) {
    // voltageSensors is the one detail array written without a size check; the arrays after it are
    // skipped when empty.
    WriteJsonArray(w.Member("voltageSensors"), board.voltage_sensors(), WriteVoltage);
    if (board.vrm_sensors_size() > 0)
      WriteJsonArray(w.Member("vrmSensors"), board.vrm_sensors(), WriteVrm);
    if (board.control_sensors_size() > 0) {
      WriteJsonArray(w.Member("controlSensors"), board.control_sensors(), WriteControl);
    }
    if (board.clock_sensors_size() > 0) {
      WriteJsonArray(w.Member("clockSensors"), board.clock_sensors(), WriteClock);
    }
    if (board.data_sensors_size() > 0)
      WriteJsonArray(w.Member("dataSensors"), board.data_sensors(), WriteData);
    if (board.load_sensors_size() > 0)
      WriteJsonArray(w.Member("loadSensors"), board.load_sensors(), WriteLoad);
    if (board.has_msi_features()) {
      const auto& msi = board.msi_features();
      // The nested writer fills the msiFeatures member, and its dataSource is always the fixed
      // text "MSI".
      JsonObjectWriter m(w.Member("msiFeatures"));
      m.Str("dataSource", "MSI");
      m.TrueIfSet("gamingModeEnabled", msi.gaming_mode_enabled());
      m.TrueIfSet("silentModeEnabled", msi.silent_mode_enabled());
      m.StrIfSet("activeProfile", msi.active_profile());
    }
    if (board.has_rgb_status()) {
      const auto& rgb = board.rgb_status();
      JsonObjectWriter r(w.Member("rgbStatus"));
      r.TrueIfSet("isSupported", rgb.is_supported());
      r.TrueIfSet("isEnabled", rgb.is_enabled());
      r.StrIfSet("mode", rgb.mode());
      r.NumIfNonZero("brightnessPercent", static_cast<double>(rgb.brightness_percent()));
    }
  }
  // Counts come from the repeated fields' sizes, not from what was written above, so they reflect
  // the snapshot even when detail left the arrays out.
  w.Signed("voltageSensorsCount", board.voltage_sensors_size());
  w.Signed("batteriesCount", board.batteries_size());
  // The sum of nine list sizes; e.g. 5 voltage sensors, 2 system fans and 1 battery with all other
  // lists empty gives 8.
  w.Signed("sensorsTotal", board.load_sensors_size() + board.data_sensors_size() +
                               board.clock_sensors_size() + board.control_sensors_size() +
                               board.vrm_sensors_size() + board.batteries_size() +
                               board.system_fans_size() + board.voltage_sensors_size() +
                               board.enhanced_fans_size());
}

// The short form keeps throughput, latency, host, connection type, name and model; detail adds
// addressing, DNS, link, driver and packet counter fields.
void WriteAdapter(std::string& out, const kestrune::NetworkTelemetry& a, bool detail) {
  JsonObjectWriter w(out);
  w.Str("adapterId", a.adapter_id());
  w.Num("throughputMbps", a.throughput_mbps());
  w.Num("uploadMbps", a.upload_mbps());
  w.Num("downloadMbps", a.download_mbps());
  w.NumIfPositive("latencyMs", a.latency_ms());
  w.StrIfSet("latencyHost", a.latency_host());
  w.StrIfSet("connectionType", a.connection_type());
  w.StrIfSet("adapterName", a.adapter_name());
  w.StrIfSet("model", a.model());
  if (!detail) return;
  w.StrIfSet("description", a.description());
  w.StrIfSet("manufacturer", a.manufacturer());
  w.StrIfSet("interfaceType", a.connection_type());
  w.StrIfSet("physicalMedium", a.physical_medium());
  w.StrIfSet("connectionState", a.connection_state());
  w.StrIfSet("macAddress", a.mac_address());
  w.StrIfSet("ipAddress", a.ip_address());
  w.StrIfSet("subnetMask", a.subnet_mask());
  w.StrIfSet("defaultGateway", a.default_gateway());
  if (a.dns_servers_size() > 0) {
    WriteJsonArray(w.Member("dnsServers"), a.dns_servers(),
                   [](std::string& o, const std::string& s) { o += JsonQuoted(s); });
  }
  w.TrueIfSet("isConnected", a.is_connected());
  w.TrueIfSet("isWireless", a.is_wireless());
  w.UnsignedIfNonZero("linkSpeedMbps", a.link_speed_mbps());
  w.StrIfSet("duplexMode", a.duplex_mode());
  w.StrIfSet("driverVersion", a.driver_version());
  w.StrIfSet("driverDate", a.driver_date());
  w.UnsignedIfNonZero("mtuSize", a.mtu_size());
  w.UnsignedIfNonZero("bytesSent", a.bytes_sent());
  w.UnsignedIfNonZero("bytesReceived", a.bytes_received());
  w.UnsignedIfNonZero("packetsSent", a.packets_sent());
  w.UnsignedIfNonZero("packetsReceived", a.packets_received());
  w.UnsignedIfNonZero("errorsSent", a.errors_sent());
  w.UnsignedIfNonZero("errorsReceived", a.errors_received());
  w.UnsignedIfNonZero("packetsDiscardedIn", a.packets_discarded_in());
  w.UnsignedIfNonZero("packetsDiscardedOut", a.packets_discarded_out());
  w.UnsignedIfNonZero("multicastPacketsIn", a.multicast_packets_in());
  w.UnsignedIfNonZero("multicastPacketsOut", a.multicast_packets_out());
  w.UnsignedIfNonZero("broadcastPacketsIn", a.broadcast_packets_in());
  w.UnsignedIfNonZero("broadcastPacketsOut", a.broadcast_packets_out());
  w.NumIfPositive("networkUtilizationPercent", a.network_utilization_percent());
  w.TrueIfSet("dhcpEnabled", a.dhcp_enabled());
}

// A whole number at the start of a text (white space, sign, digits; the
// rest ignored); nothing without digits or beyond 64 bits.
std::optional<std::int64_t> LeadingInteger(std::string_view text) {
  // Uses the same white-space set as isspace in the C locale; a text of only white space yields no
  // number.
  std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at);
  bool negative = false;
  // The sign is taken off by hand because from_chars into an unsigned type accepts neither '+' nor
  // '-'.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  // Reading into an unsigned 64-bit value lets the magnitude 2^63 of INT64_MIN fit; from_chars
  // stops at the first non-digit, e.g. "42GB" gives 42, and reports out of range above 2^64 − 1.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  if (negative) {
    // Up to 2^63 is allowed for a negative number; 0 - magnitude is computed in unsigned
    // arithmetic, so no signed value is negated.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  // A positive magnitude of 2^63 or more does not fit in int64 and gives no number.
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// A real number at the start of a text, read the same way with a fraction
// and an exponent allowed.
std::optional<double> LeadingReal(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at);
  // from_chars for double accepts a leading '-' but not '+', so only '+' is dropped; e.g. "
  // +12.5%" reads 12.5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Every member is written; a missing key, or text with no leading number, becomes 0, e.g. "512 GB"
// gives 512 and "n/a" gives 0.
void WriteStorageSummary(std::string& out, const kestrune::TelemetrySnapshot& snapshot) {
  const auto& sources = snapshot.data_sources();
  auto integer = [&](const char* key) {
    const auto it = sources.find(key);
    return it == sources.end() ? 0 : LeadingInteger(it->second).value_or(0);
  };
  JsonObjectWriter w(out);
  w.Signed("totalCapacityGB", integer("storage_total_gb"));
  w.Signed("totalUsedGB", integer("storage_used_gb"));
  w.Signed("totalFreeGB", integer("storage_free_gb"));
  w.Signed("avgTemp", integer("storage_avg_temp"));
  w.Signed("diskCount", integer("storage_disk_count"));
  const auto usage = sources.find("storage_usage_percent");
  w.Num("usagePercent", usage == sources.end() ? 0.0 : LeadingReal(usage->second).value_or(0.0));
}

// One entry of the disk view's device array. deviceId, the three capacities and both percentages
// are written unconditionally; everything else goes through the optional calls.
void WriteStorageDevice(std::string& out, const kestrune::StorageTelemetry& d) {
  JsonObjectWriter w(out);
  w.Str("deviceId", d.device_id());
  w.StrIfSet("deviceType", d.device_type());
  w.StrIfSet("model", d.model());
  w.StrIfSet("modelFamily", d.model_family());
  w.StrIfSet("serialNumber", d.serial_number());
  w.StrIfSet("firmwareVersion", d.firmware_version());
  w.StrIfSet("interfaceType", d.interface_type());
  w.StrIfSet("interfaceSpeed", d.interface_speed());
  w.StrIfSet("formFactor", d.form_factor());
  w.Unsigned("totalGb", d.total_gb());
  w.Unsigned("usedGb", d.used_gb());
  w.Unsigned("freeGb", d.free_gb());
  w.Num("usagePercent", d.usage_percent());
  w.Num("utilizationPercent", d.utilization_percent());
  w.NumIfPositive("temperatureCelsius", d.temperature_celsius());
  w.NumIfPositive("minTemperature", d.min_temperature());
  w.NumIfPositive("maxTemperature", d.max_temperature());
  w.StrIfSet("thermalState", d.thermal_state());
  w.TrueIfSet("thermalThrottlingActive", d.thermal_throttling_active());
  w.NumIfPositive("ioThroughputMbps", d.io_throughput_mbps());
  w.NumIfPositive("readSpeedMbps", d.read_speed_mbps());
  w.NumIfPositive("writeSpeedMbps", d.write_speed_mbps());
  w.UnsignedIfNonZero("readIops", d.read_iops());
  w.UnsignedIfNonZero("writeIops", d.write_iops());
  w.NumIfPositive("readLatencyMs", d.read_latency_ms());
  w.NumIfPositive("writeLatencyMs", d.write_latency_ms());
  w.NumIfPositive("averageResponseTimeMs", d.average_response_time_ms());
  w.UnsignedIfNonZero("queueLength", d.queue_length());
  w.NumIfPositive("activeTimePercent", d.active_time_percent());
  w.UnsignedIfNonZero("rotationRateRpm", d.rotation_rate_rpm());
  w.UnsignedIfNonZero("powerCycles", d.power_cycles());
  w.UnsignedIfNonZero("powerOnHours", d.power_on_hours());
  w.UnsignedIfNonZero("unsafeShutdowns", d.unsafe_shutdowns());
  w.UnsignedIfNonZero("mediaErrors", d.media_errors());
  w.UnsignedIfNonZero("reallocatedSectors", d.reallocated_sectors());
  w.UnsignedIfNonZero("pendingSectors", d.pending_sectors());
  w.StrIfSet("smartStatus", d.smart_status());
  w.NumIfPositive("availableSparePercent", d.available_spare_percent());
  w.NumIfPositive("availableSpareThreshold", d.available_spare_threshold());
  w.NumIfPositive("percentageUsed", d.percentage_used());
  w.UnsignedIfNonZero("dataUnitsRead", d.data_units_read());
  w.UnsignedIfNonZero("dataUnitsWritten", d.data_units_written());
  w.UnsignedIfNonZero("totalBytesRead", d.total_bytes_read());
  w.UnsignedIfNonZero("totalBytesWritten", d.total_bytes_written());
  w.UnsignedIfNonZero("bytesPerSector", d.bytes_per_sector());
  w.UnsignedIfNonZero("physicalBytesPerSector", d.physical_bytes_per_sector());
  w.TrueIfSet("isRemovable", d.is_removable());
  w.TrueIfSet("supportsTrim", d.supports_trim());
  w.TrueIfSet("writeCacheEnabled", d.write_cache_enabled());
  w.TrueIfSet("commandQueuingEnabled", d.command_queuing_enabled());
  w.UnsignedIfNonZero("maxQueueDepth", d.max_queue_depth());
  w.TrueIfSet("predictiveFailure", d.predictive_failure());
  // The thresholds are signed and tested against zero by hand, so a negative threshold is still
  // written.
  if (d.temperature_warning_threshold() != 0) {
    w.Signed("temperatureWarningThreshold", d.temperature_warning_threshold());
  }
  if (d.temperature_critical_threshold() != 0) {
    w.Signed("temperatureCriticalThreshold", d.temperature_critical_threshold());
  }
  w.NumIfPositive("powerConsumptionWatts", d.power_consumption_watts());
  w.TrueIfSet("supportsPowerManagement", d.supports_power_management());
  w.StrIfSet("currentPowerState", d.current_power_state());
  w.TrueIfSet("supportsEncryption", d.supports_encryption());
  w.TrueIfSet("encryptionEnabled", d.encryption_enabled());
  w.TrueIfSet("supportsSecureErase", d.supports_secure_erase());
  w.NumIfPositive("wearLevelingIndicator", d.wear_leveling_indicator());
  w.UnsignedIfNonZero("programEraseCycles", d.program_erase_cycles());
  w.UnsignedIfNonZero("reserveBlockCount", d.reserve_block_count());
  w.NumIfPositive("controllerTemperatureCelsius", d.controller_temperature_celsius());
  w.UnsignedIfNonZero("pcieLinkErrors", d.pcie_link_errors());
}

}  // namespace

// Dashboard events get the short CPU, RAM, first GPU, board and first adapter plus the storage
// data; each dedicated view gets its own section in detail. Any view id, even an unknown one, gets
// the network member when adapters exist.
std::string BuildTelemetrySseJson(std::int32_t view, const kestrune::TelemetrySnapshot& snapshot) {
  std::string out;
  // Reserving 1 KiB up front avoids repeated growth for a small event; larger events still grow as
  // needed.
  out.reserve(1024);
  {
    JsonObjectWriter top(out);
    // The motherboard view also carries the CPU, in short form, since detail is true only for the
    // CPU view.
    if (view == kDashboardView || view == kCpuView || view == kMotherboardView) {
      WriteCpu(top.Member("cpu"), snapshot.cpu(), view == kCpuView);
    }
    if (view == kDashboardView || view == kMemoryView) {
      WriteRam(top.Member("ram"), snapshot.ram(), view == kMemoryView);
    }
    // Needs at least one GPU; the dashboard writes only gpus(0), wrapped in brackets by hand so
    // the member is still an array.
    if ((view == kDashboardView || view == kGpuView) && snapshot.gpus_size() > 0) {
      std::string& gpus = top.Member("gpus");
      if (view == kGpuView) {
        WriteJsonArray(
            gpus, snapshot.gpus(),
            [](std::string& o, const kestrune::GpuTelemetry& gpu) { WriteGpu(o, gpu, true); });
      } else {
        gpus += '[';
        WriteGpu(gpus, snapshot.gpus(0), false);
        gpus += ']';
      }
    }
    if ((view == kDashboardView || view == kMotherboardView) && snapshot.has_motherboard()) {
      WriteMotherboard(top.Member("motherboard"), snapshot.motherboard(), view == kMotherboardView);
    }
    // Not tied to a view: every event with adapters has this member, the full list in detail in
    // the network view and only the first adapter in short form elsewhere.
    if (snapshot.network_adapters_size() > 0) {
      std::string& adapters = top.Member("networkAdapters");
      if (view == kNetworkView) {
        WriteJsonArray(
            adapters, snapshot.network_adapters(),
            [](std::string& o, const kestrune::NetworkTelemetry& a) { WriteAdapter(o, a, true); });
      } else {
        adapters += '[';
        WriteAdapter(adapters, snapshot.network_adapters(0), false);
        adapters += ']';
      }
    }
    if (view == kDashboardView) {
      // The map has no order of its own; sorted keys keep the event stable.
      std::vector<std::pair<std::string, std::string>> storage_sources;
      for (const auto& [key, value] : snapshot.data_sources()) {
        // rfind(prefix, 0) == 0 is a starts-with test, picking keys such as storage_total_gb.
        if (key.rfind("storage_", 0) == 0) storage_sources.emplace_back(key, value);
      }
      std::sort(storage_sources.begin(), storage_sources.end());
      if (!storage_sources.empty()) {
        JsonObjectWriter sources(top.Member("dataSources"));
        for (const auto& [key, value] : storage_sources) sources.Str(EscapeJsonString(key), value);
      }
      std::vector<std::string> letters;
      for (const auto& device : snapshot.storage_devices()) {
        // A ':' in the id, as in "C:", puts the device on the letter list; ids without one are
        // left out.
        if (device.device_id().find(':') != std::string::npos)
          letters.push_back(device.device_id());
      }
      if (!letters.empty()) {
        WriteJsonArray(top.Member("storageDriveLetters"), letters,
                       [](std::string& o, const std::string& s) { o += JsonQuoted(s); });
      }
      // Written in every dashboard event, with zeros when no storage keys exist.
      WriteStorageSummary(top.Member("storageSummary"), snapshot);
    }
    // Full device records appear only in the disk view, and only when devices exist.
    if (view == kDiskView && snapshot.storage_devices_size() > 0) {
      WriteJsonArray(top.Member("storageDevices"), snapshot.storage_devices(), WriteStorageDevice);
    }
  }  // closes the object
  return out;
}

}  // namespace kestrune::service
