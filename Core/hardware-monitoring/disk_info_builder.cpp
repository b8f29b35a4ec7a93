/*
 * Assembles the disk list under the storage state's build lock. Each volume whose free space can
 * be read becomes a record and gets its sizes, its identity and class from the physical-drive
 * probe, an I/O sample and its class defaults. Companion storage readings are then mapped to
 * records by drive model and merged. Cached smartctl results, refreshed at most once a minute, are
 * merged last, so SMART values win wherever both sources write.
 */
#include "Core/hardware-monitoring/disk_info_builder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>

#include "Core/hardware-monitoring/data_source.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/storage_state.h"
#include "LHMService/smart/physical_drive_probe.h"

namespace kestrune::hardware {
namespace {

constexpr int kGibShift = 30;
constexpr std::chrono::seconds kSmartRefreshInterval{60};

bool NameContains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

double ClampTemperature(double celsius) { return std::clamp(celsius, -40.0, 130.0); }

// !(value > 0.0) sends negatives, zero and NaN to 0; values at or past the type's maximum saturate
// to it instead of reaching the cast.
std::uint64_t TruncateToU64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::uint32_t TruncateToU32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(value);
}

// Percent comes from the whole-GiB figures: total 465 and free 100 give used 365 and 78.5%. A
// volume under 1 GiB has total 0 and reports 0%.
void SetSizes(DiskInfo& record, const platform::VolumeSpace& space) {
  record.total_gb = static_cast<std::int32_t>(space.total_bytes >> kGibShift);
  record.free_gb = static_cast<std::int32_t>(space.free_bytes >> kGibShift);
  record.used_gb = record.total_gb - record.free_gb;
  record.usage_percent =
      record.total_gb > 0 ? static_cast<double>(record.used_gb) / record.total_gb * 100.0 : 0.0;
}

// Without a probe entry the identity fields keep "Unknown" and the class becomes "HDD".
void SetIdentity(DiskInfo& record, const std::map<std::string, PhysicalDriveInfo>& drives) {
  const auto drive = drives.find(record.drive_letter);
  if (drive == drives.end()) {
    record.device_type = "HDD";
    return;
  }
  const PhysicalDriveInfo& info = drive->second;
  record.model = info.model;
  record.interface_type = info.bus_type;
  record.serial_number = info.serial_number;
  record.firmware_version = info.firmware;
  // NVMe beats SSD and SSD beats the USB bus: a USB drive the probe marks as SSD becomes "SSD",
  // not "External".
  record.device_type = info.is_nvme ? "NVMe" : info.is_ssd ? "SSD" : info.bus_type == "USB" ? "External" : "HDD";
}

// Needs device_type already set, so it runs after SetIdentity; "External" records get no queuing,
// depth 1 and the 50/60 thresholds.
void SetClassDefaults(DiskInfo& record) {
  const bool solid_state = record.device_type == "NVMe" || record.device_type == "SSD";
  const bool hdd = record.device_type == "HDD";
  record.supports_trim = solid_state;
  record.write_cache_enabled = true;
  record.command_queuing_enabled = solid_state || hdd;
  record.max_queue_depth = solid_state || hdd ? 32 : 1;
  record.temperature_warning_threshold = solid_state ? 70 : 50;
  record.temperature_critical_threshold = solid_state ? 80 : 60;
}

void MergeCompanionReadings(std::vector<DiskInfo>& records, const std::vector<LHMSensorData>& storage) {
  // The first record whose model the reading's hardware name contains
  // takes the reading: a drive with two volumes gives its readings to the
  // lower letter.
  std::map<std::string, DiskInfo*> by_hardware;
  for (const LHMSensorData& reading : storage) {
    for (DiskInfo& record : records) {
      if (!record.model.empty() && record.model.size() <= reading.hardware.size() &&
          reading.hardware.find(record.model) != std::string::npos) {
        // emplace keeps the first mapping, so a hardware name seen in several readings stays with
        // the record found first; readings that match no model are never merged.
        by_hardware.emplace(reading.hardware, &record);
        break;
      }
    }
  }
  for (const LHMSensorData& reading : storage) {
    const auto mapped = by_hardware.find(reading.hardware);
    if (mapped == by_hardware.end()) continue;
    MergeCompanionStorageSensor(*mapped->second, reading);
    mapped->second->data_source = static_cast<std::int32_t>(DataSource::LHM);
  }
}

// Whether a query gave anything a record takes: a model or SMART data.
bool HasSmartReadings(const SmartDriveInfo& info) { return !info.model_name.empty() || info.smart_available; }

// Does nothing unless smartctl use is enabled. The reader is created once and kept in the state,
// and a failed creation is tried again on the next build.
void RunSmartStep(StorageState& state, std::vector<DiskInfo>& records, platform::Clock::SteadyTime t0) {
  if (!state.SmartctlEnabled()) return;
  if (!state.smart_reader) state.smart_reader = state.MakeSmartReader();
  if (!state.smart_reader) return;
  SmartReader& reader = *state.smart_reader;
  // A drive smartctl could read nothing of costs several runs per refresh
  // and gives nothing to merge; it is asked again once the drives change.
  std::string drive_list;
  for (const DiskInfo& record : records) {
    // The fingerprint changes when a volume appears or leaves or when its model or serial changes,
    // for example after a drive is swapped.
    drive_list += record.drive_letter + '\t' + record.model + '\t' + record.serial_number + '\n';
  }
  if (drive_list != state.smart_drive_list) {
    state.smart_unreadable.clear();
    state.smart_drive_list = std::move(drive_list);
  }
  // A refresh is due on the first run or 60 s after the last one; an empty cache forces a refresh
  // even when none is due.
  const bool due = !state.last_smart_refresh || t0 - *state.last_smart_refresh >= kSmartRefreshInterval;
  if (reader.smartctl_available && (due || state.smart_cache.empty())) {
    std::map<std::string, SmartDriveInfo> previous;
    // Swapping the old cache out drops entries for letters no longer present; only unreadable
    // letters reuse their kept entry instead of a new query.
    previous.swap(state.smart_cache);
    for (const DiskInfo& record : records) {
      const std::string& letter = record.drive_letter;
      const auto kept = previous.find(letter);
      // Example: D: gives nothing on its first query, so it is marked unreadable and cached empty.
      // Later refreshes copy that empty entry without running smartctl until the fingerprint
      // changes.
      if (state.smart_unreadable.contains(letter) && kept != previous.end()) {
        state.smart_cache[letter] = kept->second;
        continue;
      }
      SmartDriveInfo info = reader.GetSmartData(letter);
      if (!HasSmartReadings(info)) state.smart_unreadable.insert(letter);
      state.smart_cache[letter] = std::move(info);
    }
    // If GetSmartData throws, this line is skipped, so the next build still finds a refresh due
    // and queries again.
    state.last_smart_refresh = t0;
  }
  // The merge runs on every build from the cache, not only on refresh builds, so SMART values are
  // applied again over fresh volume and companion figures.
  for (DiskInfo& record : records) {
    const auto cached = state.smart_cache.find(record.drive_letter);
    if (cached != state.smart_cache.end() && HasSmartReadings(cached->second)) {
      MergeSmartData(record, cached->second);
    }
  }
}

}  // namespace

void MergeCompanionStorageSensor(DiskInfo& record, const LHMSensorData& reading) {
  const std::string& name = reading.name;
  const double value = reading.value;
  if (reading.type == "Temperature") {
    record.temperature_celsius = value;
    if (value > record.max_temperature) record.max_temperature = value;
    // A minimum of 0 counts as unset and is replaced by the next reading.
    if (record.min_temperature == 0.0 || record.min_temperature > value) record.min_temperature = value;
  } else if (reading.type == "Level") {
    // Names containing both "Available Spare" and "Threshold" set the threshold; other spare names
    // set the percentage.
    if (NameContains(name, "Available Spare")) {
      (NameContains(name, "Threshold") ? record.available_spare_threshold : record.available_spare_percent) = value;
    } else if (NameContains(name, "Percentage Used")) {
      record.percentage_used = value;
    }
  } else if (reading.type == "Data") {
    // The Data value is taken as GiB: 1.5 gives 1,610,612,736 bytes, while the data-unit field
    // keeps the truncated 1.
    const double bytes = value * 1024.0 * 1024.0 * 1024.0;
    if (NameContains(name, "Data Read")) {
      record.data_units_read = TruncateToU64(value);
      record.total_bytes_read = TruncateToU64(bytes);
    } else if (NameContains(name, "Data Written")) {
      record.data_units_written = TruncateToU64(value);
      record.total_bytes_written = TruncateToU64(bytes);
    }
  } else if (reading.type == "Load") {
    if (NameContains(name, "Activity")) record.active_time_percent = value;
  } else if (reading.type == "TimeSpan") {
    if (NameContains(name, "Power")) record.power_on_hours = TruncateToU32(value);
  }
}

void MergeSmartData(DiskInfo& record, const SmartDriveInfo& smart) {
  // Identity texts and rotation replace the record's only when smartctl gave one. The counters
  // below are copied unconditionally, so a zero from SMART overwrites a companion value.
  if (!smart.model_name.empty()) record.model = smart.model_name;
  if (!smart.serial_number.empty()) record.serial_number = smart.serial_number;
  if (!smart.firmware_version.empty()) record.firmware_version = smart.firmware_version;
  if (!smart.form_factor.empty()) record.form_factor = smart.form_factor;
  if (smart.rotation_rate > 0) record.rotation_rate_rpm = smart.rotation_rate;
  if (!smart.attributes.empty()) record.smart_attributes = smart.attributes;
  record.power_on_hours = smart.power_on_hours;
  record.power_cycles = smart.power_cycles;
  record.reallocated_sectors = smart.reallocated_sectors;
  record.pending_sectors = smart.pending_sectors;
  record.media_errors = smart.media_errors;
  record.unsafe_shutdowns = smart.unsafe_shutdowns;

  // A current temperature of 0 or less means no reading; then neither the current value nor the
  // lifetime extremes change.
  if (smart.temperature_current > 0.0) {
    record.temperature_celsius = ClampTemperature(smart.temperature_current);
    if (smart.temperature_lifetime_min > 0.0) record.min_temperature = ClampTemperature(smart.temperature_lifetime_min);
    if (smart.temperature_lifetime_max > 0.0) record.max_temperature = ClampTemperature(smart.temperature_lifetime_max);
  }
  const double t = record.temperature_celsius;
  record.thermal_throttling_active = t >= 70.0;
  // Uses the record's temperature whatever its source: a companion reading of 72 with no SMART
  // temperature still gives throttling and "Throttled".
  record.thermal_state = t >= 80.0 ? "Critical" : t >= 70.0 ? "Throttled" : t >= 60.0 ? "Warning" : "Normal";

  if (smart.is_nvme) {
    record.available_spare_percent = smart.available_spare;
    record.available_spare_threshold = smart.available_spare_threshold;
    record.percentage_used = smart.percentage_used;
    record.data_units_read = smart.data_units_read;
    record.data_units_written = smart.data_units_written;
    record.critical_warning = smart.critical_warning;
  }
  // Example: a passed NVMe drive with critical_warning 0 and percentage_used 95 gives "Warning";
  // without smart_available the status stays as it was.
  if (smart.smart_available) {
    record.smart_status = smart.smart_passed ? "Good" : "Critical";
    if (smart.is_nvme) {
      if (smart.critical_warning != 0) {
        record.smart_status = "Critical";
      } else if (smart.percentage_used > 90 && record.smart_status == "Good") {
        // Wear only lowers a passing drive; a failed self-assessment stays
        // "Critical" however little the drive is worn.
        record.smart_status = "Warning";
      }
    }
  }
  record.data_source = static_cast<std::int32_t>(DataSource::Smartctl);
}

std::vector<DiskInfo> GetDiskInfoFromMonitor(const HardwareMonitor::Impl* impl) {
  std::vector<DiskInfo> records;
  if (impl == nullptr) return records;
  StorageState& state =
      impl->options.storage_state != nullptr ? *impl->options.storage_state : StorageState::Instance();
  // Held for the whole build, so the SMART reader, cache and fingerprint are changed by only one
  // build at a time.
  std::lock_guard<std::mutex> build(state.build_mutex());
  // Read once under the lock and used as the time of any SMART refresh this build makes.
  const platform::Clock::SteadyTime t0 = state.clock().SteadyNow();

  // The temp-file cleanup and the counter switch run once per storage state, on its first build.
  if (!state.setup_done) {
    state.setup_done = true;
    state.CleanupBenchmarkTempFiles();
    EnsureDiskPerformanceCounters();
  }

  const std::unique_ptr<platform::DriveQuerySource> source = state.MakeQuerySource();
  const std::map<std::string, PhysicalDriveInfo> drives = PhysicalDriveProbe(*source).EnumeratePhysicalDrives();

  for (const platform::Volume& volume : state.volumes().Volumes()) {
    DiskInfo record;
    record.drive_letter = volume.DriveText();
    const std::optional<platform::VolumeSpace> space = state.volumes().FreeSpace(volume);
    if (!space) continue;
    SetSizes(record, *space);
    SetIdentity(record, drives);
    state.SampleVolume(volume, record);
    SetClassDefaults(record);
    records.push_back(std::move(record));
  }

  // Companion readings are merged before SMART so that SMART values overwrite them.
  if (impl->lhm_client_present.load()) {
    MergeCompanionReadings(records, impl->GetCachedSensorData().storage);
  }

  // Only the SMART step is guarded; a throw from probing, sampling or the companion merge
  // propagates out of this function.
  try {
    RunSmartStep(state, records, t0);
  } catch (...) {
    // The list as built so far is the answer.
  }
  return records;
}

}  // namespace kestrune::hardware
