#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// One DRM card (a GPU) and what sysfs tells about it. The first group does
// not change while the machine runs; the second is read per sample.
struct DrmCard {
  std::string id;           // "card0"
  std::string device_path;  // resolved host path of the card's PCI function
  std::string pci_address;  // "0000:03:00.0"; the last part of device_path
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  bool boot_vga = false;    // the firmware's primary display adapter
  std::string driver;       // base name of device/driver ("amdgpu"); empty without it

  std::optional<std::int64_t> gpu_busy_percent;   // device/gpu_busy_percent (amdgpu)
  std::optional<std::int64_t> mem_busy_percent;   // device/mem_busy_percent (amdgpu)
  std::optional<std::int64_t> vram_total_bytes;   // device/mem_info_vram_total
  std::optional<std::int64_t> vram_used_bytes;    // device/mem_info_vram_used
  std::optional<std::int64_t> link_width;         // device/current_link_width
  std::optional<double> link_speed_gts;           // device/current_link_speed, GT/s
  std::optional<double> gt_act_freq_mhz;          // card/gt_act_freq_mhz (i915)
};

// "16.0 GT/s PCIe" -> 16.0. Nothing for "Unknown" and other texts.
std::optional<double> ParsePcieLinkSpeed(std::string_view text);

// PCIe generation of a link speed: 2.5, 5, 8, 16, 32, 64 GT/s -> 1..6.
std::optional<int> PcieGeneration(double gigatransfers_per_second);

// Scans <sys>/class/drm under a host root.
//
// Threading: immutable; safe to share.
class DrmReader {
 public:
  explicit DrmReader(HostRoot root = HostRoot());

  // The cardN entries (not their connectors, not render nodes) that lead to
  // a device, in natural order, values not yet read.
  std::vector<DrmCard> Scan() const;

  void ReadValues(DrmCard& card) const;

  // The version of the card's driver: <sys>/module/<module>/version for the
  // module behind device/driver/module (out-of-tree drivers have it), else
  // the kernel release <proc>/sys/kernel/osrelease (in-tree drivers are
  // versioned with the kernel). Nothing for a card without a driver.
  std::optional<std::string> DriverVersion(const DrmCard& card) const;

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
