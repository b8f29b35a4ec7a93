#include "tools/KestruneLHMService/host_sample.h"

#include <chrono>

#include "Core/platform/cpu/cpu_clock.h"
#include "Core/platform/cpu/cpu_info.h"
#include "Core/platform/firmware/pci_ids.h"

namespace kestrune::lhm_standin {
namespace {

constexpr std::uint32_t kVendorAmd = 0x1002;
constexpr std::uint32_t kVendorNvidia = 0x10de;
constexpr std::uint32_t kVendorIntel = 0x8086;
// Matched as a suffix, so an address with a domain prefix such as "0000:00:02.0" also counts as
// the integrated GPU.
constexpr std::string_view kIntegratedGpuAddress = "00:02.0";
constexpr const char* kFirstRaplPackage = "intel-rapl:0";

// An empty tail always matches; a tail longer than the text never does.
bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool NamesIntegratedGraphics(std::string_view name) {
  return name.find("UHD") != std::string_view::npos || name.find("Iris") != std::string_view::npos ||
         name.find("HD Graphics") != std::string_view::npos;
}

}  // namespace

std::string GpuDisplayName(std::uint32_t vendor_id, std::string_view pci_address,
                           const std::optional<std::string>& vendor_name,
                           const std::optional<std::string>& device_name) {
  // Worked out before the switch because both the Intel fallback and the later rename depend on
  // it.
  const bool integrated_intel = vendor_id == kVendorIntel && EndsWith(pci_address, kIntegratedGpuAddress);
  std::string vendor;
  std::string fallback;
  switch (vendor_id) {
    case kVendorAmd:
      vendor = "AMD";
      fallback = "AMD Radeon GPU";
      break;
    case kVendorNvidia:
      vendor = "NVIDIA";
      fallback = "NVIDIA GPU";
      break;
    case kVendorIntel:
      vendor = "Intel";
      fallback = integrated_intel ? "Intel UHD Graphics" : "Intel GPU";
      break;
    default:
      // Ids outside the three known vendors use the database vendor name as the prefix; without
      // one, the device name is returned unprefixed.
      vendor = vendor_name.value_or("");
      fallback = vendor.empty() ? "GPU" : vendor + " GPU";
      break;
  }
  if (!device_name || device_name->empty()) return fallback;
  // Example: Intel at "0000:00:02.0" named "GT2" becomes "Intel UHD Graphics", while "Iris
  // Graphics 540" becomes "Intel Iris Graphics 540".
  if (integrated_intel && !NamesIntegratedGraphics(*device_name)) return "Intel UHD Graphics";
  return vendor.empty() ? *device_name : vendor + " " + *device_name;
}

HostSampler::HostSampler(platform::HostRoot root, const platform::Clock& clock)
    : root_(std::move(root)), clock_(clock) {}

void HostSampler::Rescan() {
  HostSample scan;
  scan.topology = platform::CpuTopologyReader(root_).Read();
  if (const auto info = platform::CpuInfoReader(root_).Read()) scan.cpu_model = info->model_name;
  scan.chips = platform::HwmonReader(root_).Scan();
  scan.zones = platform::ThermalZoneReader(root_).Scan();
  const platform::PciIdsReader pci_ids(root_);
  for (auto& card : platform::DrmReader(root_).Scan()) {
    const auto names = pci_ids.Lookup(static_cast<std::uint16_t>(card.vendor_id),
                                      static_cast<std::uint16_t>(card.device_id));
    GpuCard gpu;
    // The name is built from card's fields before the card is moved into gpu on the next line;
    // swapping these two lines would read a moved-from card.
    gpu.display_name = GpuDisplayName(card.vendor_id, card.pci_address, names.vendor, names.device);
    gpu.card = std::move(card);
    scan.gpus.push_back(std::move(gpu));
  }
  scan.supplies = platform::PowerSupplyReader(root_).Scan();
  scan.disks = platform::BlockDeviceReader(root_).Scan();
  scan.board = platform::DmiReader(root_).ReadBoard();
  // The scan is built in a local and moved in at the end, so scan_ is replaced as a whole.
  scan_ = std::move(scan);
}

HostSample HostSampler::Sample() const {
  // Values are filled into this copy, so scan_ keeps only the static parts and Sample stays const.
  HostSample sample = scan_;
  sample.seconds =
      std::chrono::duration<double>(clock_.SteadyNow().time_since_epoch()).count();
  sample.stat = platform::ProcStatReader(root_).Read();
  std::vector<int> first_threads;
  // The clock is read once per core, on its first thread; each core's thread list must be
  // non-empty because front() is taken.
  for (const auto& core : sample.topology.cores) first_threads.push_back(core.front());
  sample.core_clocks_mhz = platform::CpuClockReader(root_).ReadMhz(first_threads);
  sample.rapl = platform::RaplReader(root_).ReadZone(kFirstRaplPackage);

  const platform::HwmonReader hwmon(root_);
  for (auto& chip : sample.chips) hwmon.ReadValues(chip);
  const platform::ThermalZoneReader thermal(root_);
  for (auto& zone : sample.zones) thermal.ReadValues(zone);
  const platform::DrmReader drm(root_);
  for (auto& gpu : sample.gpus) drm.ReadValues(gpu.card);
  const platform::PowerSupplyReader power(root_);
  for (auto& supply : sample.supplies) power.ReadValues(supply);
  const platform::BlockDeviceReader block(root_);
  for (const auto& disk : sample.disks) {
    if (disk.model.empty()) continue;  // never reported, so never read
    // A disk whose stat cannot be read gets no entry in disk_stats.
    if (auto stat = block.ReadStat(disk.name)) sample.disk_stats[disk.name] = *stat;
  }
  sample.memory = platform::MemInfoReader(root_).Read();
  return sample;
}

}  // namespace kestrune::lhm_standin
