/*
 * Builds the record of the primary GPU from the GPU readings in the Impl's cached companion
 * snapshot. GetGpuInfoFromMonitor takes the name from the first reading and judges from that name
 * whether the GPU is integrated. It then maps the readings into fields and a fan table in one
 * pass. Next it either marks unread integrated values -1 or fills discrete gaps from name tables,
 * and finally adds memory load, vendor and driver text. ReadGpuDriverInfo supplies the driver text
 * by probing DRM cards for one whose provider matches the vendor word. The only state shared
 * between calls is the Impl's two load maxima, guarded by a file-level mutex.
 */
#include "Core/hardware-monitoring/gpu_info_builder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "Core/hardware-monitoring/data_source.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/platform/gpu/drm_card.h"
#include "Core/platform/firmware/pci_ids.h"
#include "Core/shared-utils/numeric_cast.h"

namespace kestrune::hardware {
namespace {

// Guards the read-compare-write of the Impl's two GPU maxima: the builder
// runs on the collector, gRPC, HTTP and refresh threads.
std::mutex g_gpu_maxima_mutex;

constexpr int kDisplayKeys = 10;  // card0 .. card9

bool ContainsText(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// True if any part occurs as a substring; an empty list gives false.
bool MentionsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (const auto part : parts) {
    if (ContainsText(text, part)) return true;
  }
  return false;
}

GpuInfo NotDetected() {
  GpuInfo info;
  info.name = "GPU Not Detected";
  info.driver_installed = false;
  info.data_source = static_cast<std::int32_t>(DataSource::Unknown);
  info.driver_status_message = "No GPU detected by LibreHardwareMonitor";
  return info;
}

// A name-substring test: one vendor word together with any of three model words, or three words
// that must all appear. Any other name is treated as discrete.
bool IsIntegrated(const std::string& name) {
  return (ContainsText(name, "Intel") && MentionsAny(name, {"Iris", "UHD", "HD Graphics"})) ||
         (ContainsText(name, "AMD") && ContainsText(name, "Vega") && ContainsText(name, "Mobile"));
}

// Step 6: one pass over the GPU readings; the first matching row of a
// sensor's type writes, and a later sensor overwrites.
void ApplyGpuSensors(GpuInfo& info, const std::vector<LHMSensorData>& sensors,
                     std::map<std::string, GpuFanReading>& fans) {
  // Branch order decides ties within a type. A temperature name containing both "Core" and
  // "Junction" fills the core temperature, and a load name with "Memory" never reaches the video
  // or bus checks.
  for (const auto& sensor : sensors) {
    const std::string& n = sensor.name;
    const std::string& type = sensor.type;
    const double v = sensor.value;
    if (type == "Temperature") {
      if (ContainsText(n, "Core")) {
        info.temperature_celsius = v;
      } else if (MentionsAny(n, {"Hot Spot", "HotSpot", "Junction"})) {
        info.hot_spot_temperature_celsius = v;
      }
    } else if (type == "Load") {
      if (n == "GPU Core" || ContainsText(n, "D3D 3D")) {
        info.utilization_percent = v;
      } else if (ContainsText(n, "Memory")) {
        info.memory_load_percent = v;
      } else if (MentionsAny(n, {"Video Engine", "Video Decode"})) {
        info.video_engine_load_percent = v;
      } else if (MentionsAny(n, {"Bus Interface", "PCIe"})) {
        info.bus_interface_load_percent = v;
      }
    } else if (type == "Fan") {
      // Fans are keyed by sensor name, so a Fan reading and a Control reading with the same name
      // merge into one GpuFanReading.
      if (ContainsText(n, "Fan")) fans[n].rpm = Kestrune::TruncateToInt32(v);
    } else if (type == "Control") {
      if (ContainsText(n, "Fan")) fans[n].percent = v;
    } else if (type == "Power") {
      // Any name containing one of these words writes, so the last such power reading wins.
      if (MentionsAny(n, {"Total", "Package", "GPU"})) info.power_watts = v;
    } else if (type == "Voltage") {
      if (ContainsText(n, "Core")) info.voltage_volts = v;
    } else if (type == "Clock") {
      if (ContainsText(n, "Core")) {
        info.core_clock_mhz = v;
      } else if (ContainsText(n, "Memory")) {
        info.memory_clock_mhz = v;
      } else if (ContainsText(n, "Shader")) {
        info.shader_clock_mhz = v;
      }
    } else if (type == "SmallData") {
      // Values are truncated toward zero into int32 fields.
      if (ContainsText(n, "Memory Free")) {
        info.vram_free_mb = Kestrune::TruncateToInt32(v);
      } else if (ContainsText(n, "Memory Used")) {
        info.vram_used_mb = Kestrune::TruncateToInt32(v);
      } else if (ContainsText(n, "Memory Total")) {
        info.vram_total_mb = Kestrune::TruncateToInt32(v);
      }
    } else if (type == "Data") {
      if (ContainsText(n, "PCIe Link Width")) {
        info.pcie_lanes = Kestrune::TruncateToInt32(v);
      } else if (MentionsAny(n, {"PCIe Link Generation", "PCIe Generation"})) {
        info.pcie_generation = Kestrune::TruncateToInt32(v);
      } else if (MentionsAny(n, {"Memory Bus Width", "Bus Width"})) {
        info.bus_width = Kestrune::TruncateToInt32(v);
      }
    }
  }
}

void MarkIntegratedUnavailable(GpuInfo& info) {
  info.vram_type = "System Memory";
  // All three memory fields become -1 together, even when a used value was read, because the total
  // is what decides.
  if (info.vram_total_mb == 0) info.vram_total_mb = info.vram_used_mb = info.vram_free_mb = -1;
  if (info.bus_width == 0) info.bus_width = -1;
  // Zero is taken to mean "not read" and turned into -1. Utilization, memory load, power and the
  // fan fields are not in the list and keep 0.
  for (double* field : {&info.temperature_celsius, &info.hot_spot_temperature_celsius, &info.core_clock_mhz,
                        &info.memory_clock_mhz, &info.shader_clock_mhz, &info.voltage_volts,
                        &info.memory_controller_load_percent, &info.bus_interface_load_percent,
                        &info.video_engine_load_percent}) {
    if (*field == 0.0) *field = -1.0;
  }
  if (info.pcie_generation == 0) info.pcie_generation = -1;
  if (info.pcie_lanes == 0) info.pcie_lanes = -1;
}

void FillDiscreteFromTables(GpuInfo& info) {
  const std::string& name = info.name;
  // The memory type is always set from the name, even if a reading existed. A name matching no row
  // gets "Unknown".
  if (MentionsAny(name, {"RTX 40", "RX 7"})) {
    info.vram_type = "GDDR6X";
  } else if (MentionsAny(name, {"RTX 30", "RTX 20", "RX 6"})) {
    info.vram_type = "GDDR6";
  } else if (MentionsAny(name, {"GTX 16", "GTX 10", "RX 5"})) {
    info.vram_type = "GDDR5";
  } else {
    info.vram_type = "Unknown";
  }
  // The bus width is filled only when no reading gave one; a name matching no row gets 256 bits.
  if (info.bus_width == 0) {
    if (MentionsAny(name, {"RTX 4090", "RX 7900"})) {
      info.bus_width = 384;
    } else if (MentionsAny(name, {"RTX 4080", "RTX 4070", "RX 7800"})) {
      info.bus_width = 256;
    } else if (MentionsAny(name, {"RTX 4060", "RTX 3060", "RX 7600"})) {
      info.bus_width = 128;
    } else {
      info.bus_width = 256;
    }
  }
  if (info.pcie_generation == 0) info.pcie_generation = MentionsAny(name, {"RTX 40", "RTX 30", "RX 7", "RX 6"}) ? 4 : 3;
  if (info.pcie_lanes == 0) info.pcie_lanes = 16;
  // Only when core temperature and both clocks all read 0 are all five fields set to -1, including
  // the hot spot and shader values.
  if (info.temperature_celsius == 0.0 && info.core_clock_mhz == 0.0 && info.memory_clock_mhz == 0.0) {
    info.temperature_celsius = info.hot_spot_temperature_celsius = info.shader_clock_mhz = -1.0;
    info.core_clock_mhz = info.memory_clock_mhz = -1.0;
  }
}

// The vendor name and the word the driver lookup matches.
std::pair<std::string, std::string> Vendor(const std::string& name) {
  // Rows are tried in order. A name matching none gives an empty word, which makes
  // ReadGpuDriverInfo accept any card and otherwise return "Unknown Driver".
  if (MentionsAny(name, {"NVIDIA", "RTX", "GTX"})) return {"NVIDIA", "NVIDIA"};
  if (MentionsAny(name, {"AMD", "Radeon", "RX"})) return {"AMD", "AMD"};
  if (MentionsAny(name, {"Intel", "Arc", "UHD", "Iris"})) return {"Intel", "Intel"};
  return {"Other GPU", ""};
}

// The provider text of a card, as the display class names it; nothing
// when the card has no readable PCI vendor.
std::optional<std::string> ProviderName(const platform::DrmCard& card, const platform::HostRoot& root) {
  switch (card.vendor_id) {
    // A vendor id of 0 means the card had no readable vendor.
    case 0: return std::nullopt;
    case 0x10de: return "NVIDIA Corporation";
    case 0x1002: return "Advanced Micro Devices, Inc.";
    case 0x8086: return "Intel Corporation";
    default: break;
  }
  // Other vendors go to the cached PCI ID lookup. If that names no vendor, the id is printed as
  // hex, so 0x1234 gives "0x1234".
  const auto names = platform::CachedPciIdsLookup(root, static_cast<std::uint16_t>(card.vendor_id),
                                                  static_cast<std::uint16_t>(card.device_id));
  if (names.vendor && !names.vendor->empty()) return *names.vendor;
  char id[16];
  std::snprintf(id, sizeof(id), "0x%04x", card.vendor_id);
  return std::string(id);
}

}  // namespace

std::string ReadGpuDriverInfo(std::string_view vendor_word, const platform::HostRoot& root) {
  std::string result = "Unknown Driver";
  const platform::DrmReader reader(root);
  // The scan runs once; the loop then probes card0..card9 in order and stops at the first card
  // that both matches and has a driver version.
  const std::vector<platform::DrmCard> cards = reader.Scan();
  for (int i = 0; i < kDisplayKeys; ++i) {
    const std::string id = "card" + std::to_string(i);
    const auto card = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c.id == id; });
    if (card == cards.end()) continue;  // the key does not open
    const std::optional<std::string> provider = ProviderName(*card, root);
    // A card whose provider is unknown is not filtered, and an empty word accepts every card.
    if (provider && !vendor_word.empty()) {
      const bool match = ContainsText(*provider, vendor_word) ||
                         (vendor_word == "AMD" && ContainsText(*provider, "Advanced Micro Devices"));
      if (!match) continue;
    }
    const auto version = reader.DriverVersion(*card);
    if (!version) continue;
    const std::string driver_version = card->driver + " " + *version;
    if (provider) {
      std::string text = *provider;
      // " Corporation" is 12 characters long, so the size check guards the cut. "Example
      // Corporation" becomes "Example".
      if (const auto cut = text.find(" Corporation"); text.size() >= 12 && cut != std::string::npos) {
        text.resize(cut);
      }
      result = text + " " + driver_version;
    } else {
      result = driver_version;
    }
    break;
  }
  if (result == "Unknown Driver" && !vendor_word.empty()) {
    result = std::string(vendor_word) + " Driver (version not detected)";
  }
  return result;
}

GpuInfo GetGpuInfoFromMonitor(HardwareMonitor::Impl* impl) {
  GpuInfo info;
  // A null Impl gives the default record with an empty name, unlike the not-detected record.
  if (impl == nullptr) return info;
  if (!impl->lhm_client_present.load()) return NotDetected();
  const AllSensorData snapshot = impl->GetCachedSensorData();
  const std::vector<LHMSensorData>& sensors = snapshot.gpu;
  if (sensors.empty()) return NotDetected();

  // The hardware field of the first GPU reading names the whole record.
  info.name = sensors.front().hardware;
  const bool integrated = IsIntegrated(info.name);
  std::map<std::string, GpuFanReading> fan_table;  // ordered by name
  ApplyGpuSensors(info, sensors, fan_table);

  // A discrete GPU without fan readings gets two placeholder fans with 0 rpm and 0 percent; an
  // integrated one gets none.
  if (!integrated && fan_table.empty()) {
    fan_table["GPU Fan 1"];
    fan_table["GPU Fan 2"];
  }
  // Only names containing "GPU Fan" are reported, in string order, so "GPU Fan 10" comes before
  // "GPU Fan 2".
  for (const auto& [name, reading] : fan_table) {
    if (ContainsText(name, "GPU Fan")) info.fans.push_back(reading);
  }
  if (!info.fans.empty()) {
    info.fan_rpm = info.fans.front().rpm;
    info.fan_percent = info.fans.front().percent;
  }

  if (integrated) {
    MarkIntegratedUnavailable(info);
  } else {
    FillDiscreteFromTables(info);
  }
  // Replaces any memory-load reading. For example, 3,000 of 8,000 gives 37.5. Integrated -1 values
  // fail the test.
  if (info.vram_total_mb > 0 && info.vram_used_mb > 0) {
    info.memory_load_percent =
        static_cast<double>(info.vram_used_mb) / static_cast<double>(info.vram_total_mb) * 100.0;
  }
  const auto [vendor_name, word] = Vendor(info.name);
  info.vendor_name = vendor_name;
  info.driver_version = ReadGpuDriverInfo(word, impl->options.host_root);

  {
    // Compare, raise and copy out under one lock, so the maxima only grow and each record gets a
    // matching pair.
    std::lock_guard lock(g_gpu_maxima_mutex);
    if (info.bus_interface_load_percent > impl->gpu_bus_load_max) {
      impl->gpu_bus_load_max = info.bus_interface_load_percent;
    }
    if (info.video_engine_load_percent > impl->gpu_video_load_max) {
      impl->gpu_video_load_max = info.video_engine_load_percent;
    }
    info.bus_interface_load_max_percent = impl->gpu_bus_load_max;
    info.video_engine_load_max_percent = impl->gpu_video_load_max;
  }
  // Set for every record that got past the not-detected checks, whatever the driver lookup found.
  info.driver_installed = true;
  info.data_source = static_cast<std::int32_t>(DataSource::LHM);
  return info;
}

}  // namespace kestrune::hardware
