#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/storage/block_device.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/firmware/dmi.h"
#include "Core/platform/gpu/drm_card.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/sensors/hwmon.h"
#include "Core/platform/counters/meminfo.h"
#include "Core/platform/sensors/power_supply.h"
#include "Core/platform/cpu/proc_stat.h"
#include "Core/platform/sensors/rapl.h"
#include "Core/platform/sensors/thermal_zone.h"

namespace kestrune::lhm_standin {

// A GPU and the name the companion reports for it.
struct GpuCard {
  platform::DrmCard card;
  std::string display_name;  // "AMD Navi 22 [...]", "Intel UHD Graphics", ...
};

// Everything the stand-in read from the host at one moment: the parts that
// only a rescan changes (topology, chips, cards, disks, board) and the
// values of this sample. The section builders are pure functions of two of
// these, so tests can build them from fixture trees.
struct HostSample {
  double seconds = 0.0;  // steady time of the reading

  platform::CpuTopology topology;
  std::string cpu_model;  // "model name" of <proc>/cpuinfo
  std::optional<platform::ProcStatSnapshot> stat;
  std::vector<std::optional<double>> core_clocks_mhz;  // per core position, its first thread
  std::optional<platform::RaplZone> rapl;              // intel-rapl:0

  std::vector<platform::HwmonChip> chips;
  std::vector<platform::ThermalZone> zones;
  std::vector<GpuCard> gpus;
  std::vector<platform::PowerSupply> supplies;
  std::vector<platform::BlockDevice> disks;
  std::map<std::string, platform::BlockStat> disk_stats;  // by disk name
  std::optional<platform::MemInfo> memory;
  std::optional<platform::DmiBoard> board;
};

// The companion's name of a GPU: the short vendor ("AMD", "NVIDIA",
// "Intel") and the pci.ids device name. An Intel adapter at PCI 00:02.0
// (the integrated GPU) whose name says neither "UHD", "Iris" nor
// "HD Graphics" is called "Intel UHD Graphics", since the service treats
// other names as discrete cards. Without a database name: "AMD Radeon GPU",
// "NVIDIA GPU", "Intel UHD Graphics" at 00:02.0, else "<vendor> GPU" or
// "GPU".
std::string GpuDisplayName(std::uint32_t vendor_id, std::string_view pci_address,
                           const std::optional<std::string>& vendor_name,
                           const std::optional<std::string>& device_name);

// Reads the host for the stand-in's sampler thread. Rescan() finds chips,
// cards, supplies and disks and looks names up; Sample() reads the values.
//
// Threading: one thread at a time (the sampler thread).
class HostSampler {
 public:
  HostSampler(platform::HostRoot root, const platform::Clock& clock);

  void Rescan();
  HostSample Sample() const;

 private:
  platform::HostRoot root_;
  const platform::Clock& clock_;
  HostSample scan_;  // the static parts of the last rescan; values unset
};

}  // namespace kestrune::lhm_standin
