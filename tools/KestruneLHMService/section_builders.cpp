/*
 * Turns one host sample, plus the previous sample for rates, into the six reply sections and hands
 * them to AssembleReply. Helpers pick chips by driver name, label readings in the companion's
 * wording and convert raw sysfs units (milli, micro, sectors, PWM steps) into wire units. Every
 * reading goes through Add, which drops absent and non-finite values, so builders can pass
 * optional values without checking them. The order of Add calls becomes the order of the list, and
 * the service depends on it: later readings with the same name overwrite earlier ones, and
 * shrinking drops the last ones first.
 */
#include "tools/KestruneLHMService/section_builders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/ascii_case.h"
#include "tools/KestruneLHMService/reply_format.h"

namespace kestrune::lhm_standin {
namespace {

using platform::ToLowerAscii;
using platform::ToUpperAscii;

using platform::HwmonChip;
using platform::HwmonInput;
using platform::HwmonKind;

constexpr double kMilli = 1000.0;          // millidegrees, millivolts -> units
constexpr double kMicro = 1e6;             // microwatts, microvolts, microwatt-hours -> units
constexpr double kMicroSquared = 1e12;     // µAh · µV -> Wh, µV · µA -> W
constexpr double kHertzPerMegahertz = 1e6;
constexpr double kBytesPerMebibyte = 1024.0 * 1024.0;
constexpr double kBytesPerGibibyte = 1024.0 * 1024.0 * 1024.0;
constexpr double kSectorBytes = 512.0;
// PWM duty runs from 0 to 255; callers divide by kPwmFull / 100 = 2.55, so a raw 128 becomes about
// 50.2 %.
constexpr double kPwmFull = 255.0;

constexpr std::string_view kCoreTempChip = "coretemp";
constexpr std::string_view kAmdTempChip = "k10temp";
constexpr std::string_view kNvmeChip = "nvme";
constexpr std::string_view kPackageZone = "x86_pkg_temp";
constexpr std::string_view kAcpiZone = "acpitz";
constexpr std::string_view kFallbackCpuName = "CPU";
constexpr std::string_view kMemoryHardware = "Generic Memory";

// Super-I/O and embedded-controller drivers whose sensors describe the
// board. CPU, GPU, disk, battery and network chips belong elsewhere, and
// acpitz is read through its thermal zones.
constexpr std::string_view kBoardChipPrefixes[] = {
    "nct", "it8", "w83", "f71", "f75", "sch5", "asus", "dell_smm", "dell-smm", "thinkpad",
    "gigabyte_wmi", "pch_", "applesmc", "hp_wmi", "hp-wmi",
};

// Labels of the Nuvoton driver family, in the companion's wording.
const std::map<std::string, std::string, std::less<>>& NuvotonLabels() {
  // Built on the first call and never destroyed, so the returned reference stays valid for the
  // life of the process.
  static const auto* labels = new std::map<std::string, std::string, std::less<>>{
      {"SYSTIN", "System"},   {"CPUTIN", "CPU"},           {"PCH_CHIP_TEMP", "PCH"},
      {"PCH_CPU_TEMP", "PCH CPU"}, {"PECI Agent 0", "CPU PECI"},
  };
  return *labels;
}

bool StartsWith(std::string_view text, std::string_view head) {
  // substr clamps to the text's length, so a text shorter than head compares unequal instead of
  // throwing.
  return text.substr(0, head.size()) == head;
}

bool IsBoardChip(std::string_view name) {
  // Matching is by prefix of the driver name, so "nct6775" and "it8721" both count as board chips.
  return std::any_of(std::begin(kBoardChipPrefixes), std::end(kBoardChipPrefixes),
                     [&](std::string_view prefix) { return StartsWith(name, prefix); });
}

std::optional<double> ValueOf(const HwmonInput* input) {
  // A null input and an input without a value both give nullopt, so the result of a failed
  // FindLabelled or Find can be passed straight in.
  if (input == nullptr || !input->value) return std::nullopt;
  return input->value;
}

const HwmonInput* FindLabelled(const HwmonChip& chip, HwmonKind kind, std::string_view label) {
  for (const auto& input : chip.inputs) {
    // The first input with both the kind and the exact label wins; if a chip has two such inputs,
    // only the first is reported.
    if (input.kind == kind && input.label == label) return &input;
  }
  return nullptr;
}

void Add(Section& section, std::string name, const std::string& hardware, std::string type,
         std::optional<double> value, int hardware_index = 0,
         Importance importance = Importance::kEssential) {
  // Absent, NaN and infinite values add nothing, so a missing sensor leaves no entry rather than a
  // zero. Hardware index 0 and essential importance are the defaults.
  if (!value || !std::isfinite(*value)) return;
  section.readings.push_back(
      Reading{std::move(name), hardware, std::move(type), *value, hardware_index, importance});
}

std::optional<double> Mean(const std::vector<double>& values) {
  // An empty list gives nullopt, which Add then skips; {40, 60} gives 50.
  if (values.empty()) return std::nullopt;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

std::optional<double> Scaled(std::optional<double> value, double divisor) {
  if (!value) return std::nullopt;
  return *value / divisor;
}

std::optional<double> Scaled(std::optional<std::int64_t> value, double divisor) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value) / divisor;
}

// ----- CPU -----

// Package id of a coretemp chip: its "Package id P" label, else the N of
// its coretemp.N device.
int CoretempPackage(const HwmonChip& chip) {
  // The label "Package id 1" gives 1, because substr(11) skips "Package id ". Otherwise a device
  // named "coretemp.1" gives 1. If neither yields a number, the package is 0.
  for (const auto& input : chip.inputs) {
    if (input.kind == HwmonKind::kTemp && StartsWith(input.label, "Package id ")) {
      if (auto p = platform::ParseInteger(std::string_view(input.label).substr(11))) return static_cast<int>(*p);
    }
  }
  const std::string_view device = platform::HostPathName(chip.device);
  if (StartsWith(device, "coretemp.")) {
    if (auto p = platform::ParseInteger(device.substr(9))) return static_cast<int>(*p);
  }
  return 0;
}

// Sources are tried in a fixed order: Intel coretemp "Package id 0", then AMD Tdie or else Tctl,
// then the x86_pkg_temp thermal zone. The first value found wins, and only package 0 of coretemp
// is consulted.
std::optional<double> CpuPackageTemperature(const HostSample& sample) {
  for (const auto& chip : sample.chips) {
    if (chip.name != kCoreTempChip) continue;
    if (auto t = ValueOf(FindLabelled(chip, HwmonKind::kTemp, "Package id 0"))) return *t / kMilli;
  }
  for (const auto& chip : sample.chips) {
    if (chip.name != kAmdTempChip) continue;
    auto t = ValueOf(FindLabelled(chip, HwmonKind::kTemp, "Tdie"));
    if (!t) t = ValueOf(FindLabelled(chip, HwmonKind::kTemp, "Tctl"));
    if (t) return *t / kMilli;
  }
  for (const auto& zone : sample.zones) {
    if (zone.type == kPackageZone && zone.millidegrees) return *zone.millidegrees / kMilli;
  }
  return std::nullopt;
}

std::optional<double> CpuCoreVoltage(const HostSample& sample) {
  for (const auto& chip : sample.chips) {
    if (!IsBoardChip(chip.name)) continue;
    for (const auto& input : chip.inputs) {
      // The first board chip with a voltage input that is labelled VCORE in any letter case and
      // holds a value supplies the reading, in volts.
      if (input.kind == HwmonKind::kIn && ToUpperAscii(input.label) == "VCORE" && input.value) {
        return *input.value / kMilli;
      }
    }
  }
  return std::nullopt;
}

// ----- motherboard -----

bool NamesCpuFan(std::string_view label) {
  // Underscores become spaces before matching, so "cpu_fan" and "Processor Fan" name the CPU fan
  // while "SYS_FAN" does not.
  std::string upper = ToUpperAscii(label);
  std::replace(upper.begin(), upper.end(), '_', ' ');
  const bool cpu = upper.find("CPU") != std::string::npos || upper.find("PROCESSOR") != std::string::npos;
  return cpu && upper.find("FAN") != std::string::npos;
}

// The service takes any temperature whose lower-cased name holds "sb" for
// the chipset ("USB" included), so only a chipset label may keep it.
bool MisreadAsChipset(std::string_view name) {
  // Example: "USB Temp" holds "sb" but has no chipset wording, so it is misread and falls back;
  // "SB Temp" starts with "sb " and keeps its name.
  const std::string lower = ToLowerAscii(name);
  if (lower.find("sb") == std::string::npos) return false;
  const bool chipset = lower == "sb" || StartsWith(lower, "sb ") || lower.find("chipset") != std::string::npos ||
                       lower.find("southbridge") != std::string::npos;
  return !chipset;
}

std::string BoardTemperatureName(const HwmonInput& input) {
  // The fallback uses the input's index as it is, e.g. index 3 gives "Temperature #3". Nuvoton
  // labels are looked up first, and "AUXTIN1" becomes "Auxiliary 1".
  const auto fallback = "Temperature #" + std::to_string(input.index);
  if (input.label.empty()) return fallback;
  std::string name = input.label;
  if (auto it = NuvotonLabels().find(input.label); it != NuvotonLabels().end()) {
    name = it->second;
  } else if (StartsWith(input.label, "AUXTIN")) {
    name = "Auxiliary " + input.label.substr(6);
  }
  return MisreadAsChipset(name) ? fallback : name;
}

void AddBoardChip(Section& section, const HwmonChip& chip, const std::string& hardware, int index) {
  // Readings are added in three passes, voltages, then fans with their controls, then
  // temperatures, and this fixes their order within the board section.
  for (const auto& input : chip.inputs) {
    if (input.kind != HwmonKind::kIn) continue;
    // Unlabelled voltages count from 1, so index 0 becomes "Voltage #1"; fans and temperatures
    // keep the index as it is.
    const std::string name = input.label.empty() ? "Voltage #" + std::to_string(input.index + 1) : input.label;
    Add(section, name, hardware, "Voltage", Scaled(input.value, kMilli), index);
  }
  // The set merges the fan and PWM indexes, so a PWM without a tachometer still yields a Control
  // reading, and it visits them in ascending order.
  std::set<int> fan_indexes;
  for (const auto& input : chip.inputs) {
    if (input.kind == HwmonKind::kFan || input.kind == HwmonKind::kPwm) fan_indexes.insert(input.index);
  }
  for (int n : fan_indexes) {
    if (const HwmonInput* fan = chip.Find(HwmonKind::kFan, n)) {
      // Several fans may all be named "CPU Fan"; the service keeps the last one listed.
      const std::string name = NamesCpuFan(fan->label) ? "CPU Fan" : "Fan #" + std::to_string(n);
      Add(section, name, hardware, "Fan", fan->value, index);
    }
    if (const HwmonInput* pwm = chip.Find(HwmonKind::kPwm, n)) {
      Add(section, "Fan Control #" + std::to_string(n), hardware, "Control",
          Scaled(pwm->value, kPwmFull / 100.0), index);
    }
  }
  for (const auto& input : chip.inputs) {
    if (input.kind != HwmonKind::kTemp) continue;
    Add(section, BoardTemperatureName(input), hardware, "Temperature", Scaled(input.value, kMilli), index);
  }
}

// ----- storage -----

bool ChipBelongsToDisk(const HwmonChip& chip, const platform::BlockDevice& disk) {
  // Empty paths never match, so a chip without a device link is never given to a disk.
  if (chip.device.empty() || disk.device_path.empty()) return false;
  if (chip.device == disk.device_path) return true;
  // Older kernels hang the NVMe sensor on the PCI function above the controller.
  return chip.name == kNvmeChip && StartsWith(disk.device_path, chip.device + "/");
}

void AddDiskTemperatures(Section& section, const HwmonChip& chip, const std::string& hardware, int index) {
  const HwmonInput* composite = nullptr;
  for (const auto& input : chip.inputs) {
    if (input.kind != HwmonKind::kTemp) continue;
    if (input.label == "Composite") {
      composite = &input;  // listed last: the last temperature becomes the drive's
      continue;
    }
    Add(section, input.label.empty() ? "Temperature" : input.label, hardware, "Temperature",
        Scaled(input.value, kMilli), index);
  }
  if (composite) Add(section, "Composite", hardware, "Temperature", Scaled(composite->value, kMilli), index);
}

// ----- battery -----

std::optional<double> BatteryEnergyWh(const platform::PowerSupply& supply, std::string_view energy_key,
                                      std::string_view charge_key) {
  // energy_* is in µWh, so 50,000,000 gives 50 Wh. Without it, the charge in µAh times
  // voltage_min_design in µV is used: 4,000,000 × 11,100,000 / 1e12 gives 44.4 Wh.
  if (auto energy = supply.Integer(energy_key)) return static_cast<double>(*energy) / kMicro;
  const auto charge = supply.Integer(charge_key);
  const auto volts = supply.Integer("voltage_min_design");
  if (!charge || !volts) return std::nullopt;
  return static_cast<double>(*charge) * static_cast<double>(*volts) / kMicroSquared;
}

std::optional<double> WearLevel(const platform::PowerSupply& supply) {
  // The energy pair is used only when both values exist; otherwise both are replaced by the charge
  // pair, so energy and charge units are never mixed.
  auto full = supply.Integer("energy_full");
  auto design = supply.Integer("energy_full_design");
  if (!full || !design) {
    full = supply.Integer("charge_full");
    design = supply.Integer("charge_full_design");
  }
  // A zero or negative design gives no reading; full 45 over design 50 gives 10 % wear.
  if (!full || !design || *design <= 0) return std::nullopt;
  // A battery that holds more than its design has no wear, not negative wear.
  return std::clamp(100.0 * (1.0 - static_cast<double>(*full) / static_cast<double>(*design)), 0.0, 100.0);
}

std::optional<double> ChargeRateWatts(const platform::PowerSupply& supply) {
  std::optional<double> watts;
  // A power_now file decides the source even when it cannot be read as a number. Without one,
  // voltage_now in µV times current_now in µA over 1e12 gives watts, e.g. 12,000,000 × 1,500,000
  // gives 18 W.
  if (supply.Text("power_now")) {
    // A driver that writes something other than a number has no rate to give.
    const auto power = supply.Integer("power_now");
    if (!power) return std::nullopt;
    watts = std::fabs(static_cast<double>(*power)) / kMicro;
  } else {
    const auto volts = supply.Integer("voltage_now");
    const auto amps = supply.Integer("current_now");
    if (!volts || !amps) return std::nullopt;
    watts = std::fabs(static_cast<double>(*volts) * static_cast<double>(*amps)) / kMicroSquared;
  }
  // The status gives the magnitude its sign: positive while charging, negative while discharging,
  // and 0 for any other or missing status such as "Full".
  const auto status = supply.Text("status").value_or("");
  if (status == "Charging") return *watts;
  if (status == "Discharging") return -*watts;
  return 0.0;
}

}  // namespace

Section BuildCpuSection(const HostSample* previous, const HostSample& current) {
  Section section;
  // Before a second sample there is nothing to compute loads from, so the whole section reports
  // INITIALIZING and no other CPU reading is sent.
  if (previous == nullptr) {
    section.initializing = true;
    return section;
  }
  // An empty model name falls back to "CPU" so that every reading has a hardware name.
  const std::string hardware = current.cpu_model.empty() ? std::string(kFallbackCpuName) : current.cpu_model;
  const auto& cores = current.topology.cores;
  const int core_count = static_cast<int>(cores.size());

  if (previous->stat && current.stat) {
    const auto& before = *previous->stat;
    const auto& after = *current.stat;
    if (before.total && after.total) {
      Add(section, "CPU Total", hardware, "Load", platform::BusyPercent(*before.total, *after.total));
    }
    // Each entry of cores lists the logical CPUs of one physical core. Their loads are averaged,
    // CPUs missing from either sample are skipped, and a core with none left gets no load reading.
    for (int i = 0; i < core_count; ++i) {
      std::vector<double> loads;
      for (int cpu : cores[static_cast<std::size_t>(i)]) {
        const auto b = before.cpus.find(cpu);
        const auto a = after.cpus.find(cpu);
        if (b == before.cpus.end() || a == after.cpus.end()) continue;
        if (auto load = platform::BusyPercent(b->second, a->second)) loads.push_back(*load);
      }
      Add(section, "CPU Core #" + std::to_string(i + 1), hardware, "Load", Mean(loads));
    }
  }

  std::vector<double> clocks;
  // Clocks stop at the shorter of the core list and the clock list. A missing clock is skipped,
  // but the numbering still follows the core position.
  for (int i = 0; i < core_count && i < static_cast<int>(current.core_clocks_mhz.size()); ++i) {
    const auto& clock = current.core_clocks_mhz[static_cast<std::size_t>(i)];
    Add(section, "Core #" + std::to_string(i + 1), hardware, "Clock", clock, 0, Importance::kClock);
    if (clock) clocks.push_back(*clock);
  }
  Add(section, "Cores (Average)", hardware, "Clock", Mean(clocks), 0, Importance::kClock);

  // Per-core temperatures, by the position of (package, core_id) in the
  // shared order, listed from the last core down to the first.
  std::map<std::pair<int, int>, int> position_of;
  std::map<int, std::pair<int, int>> ids_of_cpu;
  for (const auto& cpu : current.topology.logical) ids_of_cpu[cpu.cpu] = {cpu.package, cpu.core_id};
  if (current.topology.has_topology) {
    // Each core is keyed by the (package, core_id) of its first logical CPU; without topology the
    // map stays empty and no per-core temperature is sent.
    for (int i = 0; i < core_count; ++i) position_of[ids_of_cpu[cores[static_cast<std::size_t>(i)].front()]] = i;
  }
  std::map<int, double> core_temperatures;
  for (const auto& chip : current.chips) {
    if (chip.name != kCoreTempChip) continue;
    const int package = CoretempPackage(chip);
    for (const auto& input : chip.inputs) {
      if (input.kind != HwmonKind::kTemp || !StartsWith(input.label, "Core ") || !input.value) continue;
      // The label "Core 4" on package 0 yields core_id 4. If (0, 4) sits at position 2, the
      // reading is stored under 2, and a later duplicate replaces it.
      const auto core_id = platform::ParseInteger(std::string_view(input.label).substr(5));
      if (!core_id) continue;
      const auto it = position_of.find({package, static_cast<int>(*core_id)});
      if (it != position_of.end()) core_temperatures[it->second] = *input.value / kMilli;
    }
  }
  // Reverse iteration lists the highest position first, and the name uses the position itself, so
  // position 2 becomes "Core #2".
  for (auto it = core_temperatures.rbegin(); it != core_temperatures.rend(); ++it) {
    Add(section, "Core #" + std::to_string(it->first), hardware, "Temperature", it->second, 0,
        Importance::kCoreTemperature);
  }

  Add(section, "CPU Package", hardware, "Temperature", CpuPackageTemperature(current));
  // Voltage and package power are optional, so they are the first readings dropped when the
  // section is over its cap.
  Add(section, "CPU Core", hardware, "Voltage", CpuCoreVoltage(current), 0, Importance::kOptional);
  // Power needs the RAPL energy counter in both samples; RaplPowerWatts receives the counter's
  // range and the seconds between the two samples.
  if (previous->rapl && current.rapl && previous->rapl->energy_uj && current.rapl->energy_uj) {
    Add(section, "CPU Package", hardware, "Power",
        platform::RaplPowerWatts(*previous->rapl->energy_uj, *current.rapl->energy_uj,
                                 current.rapl->max_energy_range_uj, current.seconds - previous->seconds),
        0, Importance::kOptional);
  }
  return section;
}

Section BuildGpuSection(const HostSample& current) {
  Section section;
  // Only the first boot_vga card is described; without one the section is empty rather than
  // INITIALIZING.
  const auto primary = std::find_if(current.gpus.begin(), current.gpus.end(),
                                    [](const GpuCard& gpu) { return gpu.card.boot_vga; });
  if (primary == current.gpus.end()) return section;
  const auto& card = primary->card;
  const std::string& hardware = primary->display_name;
  const HwmonChip* chip = nullptr;
  for (const auto& candidate : current.chips) {
    // The hwmon chip is the first one whose device path equals the card's. Without it, only the
    // load, clock, memory and link readings remain.
    if (!candidate.device.empty() && candidate.device == card.device_path) {
      chip = &candidate;
      break;
    }
  }

  if (chip) {
    const HwmonInput* core = FindLabelled(*chip, HwmonKind::kTemp, "edge");
    if (core == nullptr) {
      // Without an "edge" label, temp1 is taken only if it has no label.
      const HwmonInput* first = chip->Find(HwmonKind::kTemp, 1);
      if (first && first->label.empty()) core = first;  // nouveau: one unlabelled sensor
    }
    Add(section, "GPU Core", hardware, "Temperature", Scaled(ValueOf(core), kMilli));
    Add(section, "GPU Hot Spot", hardware, "Temperature",
        Scaled(ValueOf(FindLabelled(*chip, HwmonKind::kTemp, "junction")), kMilli));
  }
  // Scaling by 1.0 leaves the value unchanged and only fits it to Add's optional double.
  Add(section, "GPU Core", hardware, "Load", Scaled(card.gpu_busy_percent, 1.0));
  Add(section, "GPU Memory Controller", hardware, "Load", Scaled(card.mem_busy_percent, 1.0));
  if (chip) {
    std::set<int> fans;
    for (const auto& input : chip->inputs) {
      if (input.kind == HwmonKind::kFan || input.kind == HwmonKind::kPwm) fans.insert(input.index);
    }
    for (int n : fans) {
      // Fan speed and fan control share the name "GPU Fan n" and differ only by type.
      const std::string name = "GPU Fan " + std::to_string(n);
      Add(section, name, hardware, "Fan", ValueOf(chip->Find(HwmonKind::kFan, n)));
      Add(section, name, hardware, "Control", Scaled(ValueOf(chip->Find(HwmonKind::kPwm, n)), kPwmFull / 100.0));
    }
    // power1 is in µW and in0 is in mV.
    Add(section, "GPU Package", hardware, "Power", Scaled(ValueOf(chip->Find(HwmonKind::kPower, 1)), kMicro));
    Add(section, "GPU Core", hardware, "Voltage", Scaled(ValueOf(chip->Find(HwmonKind::kIn, 0)), kMilli));
  }
  auto core_clock = chip ? Scaled(ValueOf(chip->Find(HwmonKind::kFreq, 1)), kHertzPerMegahertz) : std::nullopt;
  // When there is no chip or no freq1, the card's gt_act_freq_mhz is used as the core clock.
  if (!core_clock) core_clock = card.gt_act_freq_mhz;
  Add(section, "GPU Core", hardware, "Clock", core_clock);
  if (chip) {
    Add(section, "GPU Memory", hardware, "Clock",
        Scaled(ValueOf(chip->Find(HwmonKind::kFreq, 2)), kHertzPerMegahertz));
  }
  const auto total = Scaled(card.vram_total_bytes, kBytesPerMebibyte);
  const auto used = Scaled(card.vram_used_bytes, kBytesPerMebibyte);
  Add(section, "GPU Memory Total", hardware, "SmallData", total);
  Add(section, "GPU Memory Used", hardware, "SmallData", used);
  // Free memory is derived only when both values exist, e.g. 8192 − 3072 gives 5120 MiB.
  if (total && used) Add(section, "GPU Memory Free", hardware, "SmallData", *total - *used);
  Add(section, "PCIe Link Width", hardware, "Data", Scaled(card.link_width, 1.0));
  if (card.link_speed_gts) {
    // A speed that PcieGeneration cannot map gives no generation reading.
    const auto generation = platform::PcieGeneration(*card.link_speed_gts);
    Add(section, "PCIe Link Generation", hardware, "Data",
        generation ? std::optional<double>(*generation) : std::nullopt);
  }
  return section;
}

Section BuildMemorySection(const HostSample& current) {
  Section section;
  if (current.memory) {
    Add(section, "Memory", std::string(kMemoryHardware), "Load", platform::MemoryLoadPercent(*current.memory));
  }
  return section;
}

Section BuildStorageSection(const HostSample* previous, const HostSample& current) {
  Section section;
  // index counts only disks with a model, so it gives the disk's position among this section's
  // hardware. It advances even when a disk adds nothing.
  int index = 0;
  for (const auto& disk : current.disks) {
    if (disk.model.empty()) continue;
    const std::string& hardware = disk.model;
    for (const auto& chip : current.chips) {
      if (ChipBelongsToDisk(chip, disk)) AddDiskTemperatures(section, chip, hardware, index);
    }
    const auto stat = current.disk_stats.find(disk.name);
    if (stat != current.disk_stats.end()) {
      if (previous) {
        const auto before = previous->disk_stats.find(disk.name);
        const double seconds = current.seconds - previous->seconds;
        // Activity is the growth of io_ticks (ms spent busy) over the elapsed ms, so 250 ms over
        // 1.0 s gives 25 %. A counter that went backwards or a zero interval gives no reading.
        if (before != previous->disk_stats.end() && seconds > 0.0 &&
            stat->second.io_ticks_ms >= before->second.io_ticks_ms) {
          const double busy_ms = static_cast<double>(stat->second.io_ticks_ms - before->second.io_ticks_ms);
          Add(section, "Total Activity", hardware, "Load",
              std::clamp(busy_ms / (seconds * kMilli) * 100.0, 0.0, 100.0), index);
        }
      }
      // Sector counts are cumulative, so these readings need no previous sample: 2,097,152 sectors
      // of 512 bytes give 1 GiB.
      Add(section, "Data Read", hardware, "Data",
          static_cast<double>(stat->second.read_sectors) * kSectorBytes / kBytesPerGibibyte, index);
      Add(section, "Data Written", hardware, "Data",
          static_cast<double>(stat->second.write_sectors) * kSectorBytes / kBytesPerGibibyte, index);
    }
    ++index;
  }
  return section;
}

Section BuildMotherboardSection(const HostSample& current) {
  Section section;
  std::string hardware;
  if (current.board) {
    // Vendor and name are joined by one space only when both are non-empty; with no board info the
    // hardware name stays empty.
    hardware = current.board->vendor;
    if (!hardware.empty() && !current.board->name.empty()) hardware += " ";
    hardware += current.board->name;
  }
  int index = 0;
  for (const auto& chip : current.chips) {
    // Each board chip gets the next index, so the ACPI zones after the loop share the index one
    // past the last chip.
    if (IsBoardChip(chip.name)) AddBoardChip(section, chip, hardware, index++);
  }
  int zone_number = 0;
  for (const auto& zone : current.zones) {
    if (zone.type != kAcpiZone) continue;
    // Zones are numbered from 1, counting acpitz zones only, in their sample order.
    ++zone_number;
    Add(section, "ACPI Thermal Zone #" + std::to_string(zone_number), hardware, "Temperature",
        Scaled(zone.millidegrees, kMilli), index);
  }
  return section;
}

Section BuildBatterySection(const HostSample& current) {
  Section section;
  int index = 0;
  for (const auto& supply : current.supplies) {
    // Only supplies typed Battery count, and those with scope Device are skipped.
    if (supply.Text("type").value_or("") != "Battery" || supply.Text("scope").value_or("") == "Device") continue;
    const std::string hardware(supply.Text("model_name").value_or(supply.name));
    // A model_name that exists but is empty falls back to the supply's name.
    const std::string name_hw = hardware.empty() ? supply.name : hardware;
    Add(section, "Charge Level", name_hw, "Level", Scaled(supply.Integer("capacity"), 1.0), index);
    Add(section, "Wear Level", name_hw, "Level", WearLevel(supply), index);
    Add(section, "Voltage", name_hw, "Voltage", Scaled(supply.Integer("voltage_now"), kMicro), index);
    const auto current_ua = supply.Integer("current_now");
    // Current is sent as a magnitude in A; its direction shows only in the signed rate.
    Add(section, "Current", name_hw, "Current",
        current_ua ? std::optional<double>(std::fabs(static_cast<double>(*current_ua)) / kMicro) : std::nullopt,
        index);
    Add(section, "Charge/Discharge Rate", name_hw, "Power", ChargeRateWatts(supply), index);
    Add(section, "Full Charged Capacity", name_hw, "Energy", BatteryEnergyWh(supply, "energy_full", "charge_full"),
        index);
    Add(section, "Designed Energy", name_hw, "Energy",
        BatteryEnergyWh(supply, "energy_full_design", "charge_full_design"), index);
    // temp is in tenths of a degree, so 305 gives 30.5 °C.
    Add(section, "Temperature", name_hw, "Temperature", Scaled(supply.Integer("temp"), 10.0), index);
    const auto cycles = supply.Integer("cycle_count");
    // A zero or negative cycle count is treated as unknown and left out.
    if (cycles && *cycles > 0) Add(section, "Cycle Count", name_hw, "Data", static_cast<double>(*cycles), index);
    ++index;
  }
  return section;
}

std::string BuildReply(const HostSample* previous, const HostSample* current) {
  std::array<Section, kSectionCount> sections;
  // Without a current sample every section is INITIALIZING, even the sections that need no
  // previous sample.
  if (current == nullptr) {
    for (auto& section : sections) section.initializing = true;
    return AssembleReply(sections);
  }
  sections[kCpu] = BuildCpuSection(previous, *current);
  // Only the CPU and storage sections read the previous sample; the other sections are complete
  // from the first sample on.
  sections[kGpu] = BuildGpuSection(*current);
  sections[kMemory] = BuildMemorySection(*current);
  sections[kStorage] = BuildStorageSection(previous, *current);
  sections[kMotherboard] = BuildMotherboardSection(*current);
  sections[kBattery] = BuildBatterySection(*current);
  return AssembleReply(sections);
}

}  // namespace kestrune::lhm_standin
