/*
 * Builds a fresh CpuInfo on each call by layering sources in a fixed order. Topology and the first
 * cpuinfo block give the counts and the brand text, and the CPUID and model-table helpers fill the
 * descriptive strings. The Impl's counters then give load and clocks, and the companion's sensor
 * snapshot overrides or completes temperatures, voltage, power, per-core load, clocks and the fan.
 * The order matters: the brand text feeds the model lookups, and the sensor pass compares against
 * counter values and base_frequency set before it.
 */
#include "Core/hardware-monitoring/cpu_info_builder.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "Core/hardware-monitoring/cpu_model_knowledge.h"
#include "Core/hardware-monitoring/cpu_power_features.h"
#include "Core/hardware-monitoring/data_source.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/platform/cpu/cpu_info.h"
#include "Core/platform/cpu/cpu_topology.h"
#include "Core/shared-utils/numeric_cast.h"

namespace kestrune::hardware {
namespace {

// Serialises builds: they share the counter query's collection and the
// Impl's last-reading members.
std::mutex g_cpu_build_mutex;

// Spaces and tabs at both ends go; nothing else is trimmed.
std::string TrimBlanks(const std::string& text) {
  // For example, " \tIntel Core  " gives "Intel Core", and a text made only of blanks gives empty.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string LowerCase(const std::string& text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The core a clock sensor names: its first digit run as a 32-bit number;
// 1..cores gives n - 1, 0 gives 0. Nothing without digits, for a run that
// does not fit, or for n above the core count.
std::optional<std::size_t> ClockCoreIndex(const std::string& name, std::int32_t cores) {
  // With 8 cores: "Core #3" gives index 2, while "Core #0" and "Core #1" both give 0. "Core #12"
  // gives nothing, and a digit run too long for int32 makes from_chars report out of range, so it
  // gives nothing too.
  const auto first = std::find_if(name.begin(), name.end(),
                                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  if (first == name.end()) return std::nullopt;
  const char* begin = name.data() + (first - name.begin());
  const char* end = begin;
  while (end < name.data() + name.size() && std::isdigit(static_cast<unsigned char>(*end))) ++end;
  std::int32_t n = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (n == 0) return 0;
  if (n >= 1 && n <= cores) return static_cast<std::size_t>(n - 1);
  return std::nullopt;
}

// Step 8: the companion's CPU readings correct and complete the counters.
void ApplyCpuSensors(CpuInfo& info, const std::vector<LHMSensorData>& sensors) {
  double package_clock = 0.0;
  // A non-positive core count turns every per-core loop in this scan into a no-op, leaving only
  // the package-level fields to update.
  const std::size_t cores = info.cores > 0 ? static_cast<std::size_t>(info.cores) : 0;
  for (const auto& sensor : sensors) {
    const std::string& name = sensor.name;
    const double value = sensor.value;
    if (sensor.type == "Temperature") {
      if (Contains(name, "Package") || Contains(name, "CPU") || Contains(name, "Core (Tctl/Tdie)") ||
          Contains(name, "Tctl/Tdie") || Contains(name, "CCD")) {
        // Each matching temperature sensor overwrites the package value, so the last match in the
        // companion's order wins.
        info.temperature_celsius = value;
      }
      // "Core #1" also matches "Core #12"; the companion lists the cores
      // from the last down, so the right sensor writes last.
      for (std::size_t i = 0; i < cores; ++i) {
        if (!Contains(name, ("Core #" + std::to_string(i)).c_str())) continue;
        // Growing the list fills skipped indices with 0.0. A sensor for core 5 alone yields six
        // entries, the first five of them zero.
        if (info.core_temperatures.size() < i + 1) info.core_temperatures.resize(i + 1, 0.0);
        info.core_temperatures[i] = value;
      }
    } else if (sensor.type == "Voltage") {
      if (Contains(name, "Core")) info.voltage_volts = value;
    } else if (sensor.type == "Power") {
      if (Contains(name, "Package") || Contains(name, "CPU")) info.power_watts = value;
    } else if (sensor.type == "Load") {
      for (std::size_t i = 0; i < cores; ++i) {
        // Names must match exactly, with "CPU Core #1" going to index 0. Values of 0, values of
        // 100 or more, and indices without a counter entry keep the counter reading.
        if (name != "CPU Core #" + std::to_string(i + 1)) continue;
        if (i >= info.core_usages.size() || !(value > 0.0 && value < 100.0)) continue;
        // For core 0 the sensor always wins. For later cores it wins only if it differs by more
        // than 0.1 from at least one earlier core's current value. With earlier usages 20.0 and
        // 20.0, a value of 20.05 for the third core keeps that core's counter reading.
        bool differs = i == 0;
        for (std::size_t j = 0; j < i && j < info.core_usages.size(); ++j) {
          if (std::fabs(info.core_usages[j] - value) > 0.1) differs = true;
        }
        if (differs) info.core_usages[i] = value;
      }
    } else if (sensor.type == "Clock") {
      const std::string lower = LowerCase(name);
      if (Contains(lower, "core")) {
        // The index comes from the original name. It must fit both the core count and the
        // counter-backed frequency list, which is not grown here.
        if (const auto index = ClockCoreIndex(name, info.cores);
            index && *index < cores && *index < info.core_frequencies.size()) {
          info.core_frequencies[*index] = value;
        }
      }
      if (Contains(lower, "package") || Contains(lower, "total") || Contains(lower, "average") ||
          Contains(lower, "effective") || Contains(lower, "avg")) {
        // The largest aggregate clock is kept for step 9, even when it does not replace the
        // per-core values here.
        package_clock = std::max(package_clock, value);
        // base_frequency is the highest counter clock, so this holds when every counter sits
        // within 25 MHz of it. For example, 3600, 3590 and 3600 with base 3600 are all replaced by
        // the aggregate value. An empty list also passes, but then nothing is written.
        const bool near_base = std::all_of(info.core_frequencies.begin(), info.core_frequencies.end(),
                                           [&](double f) { return std::fabs(f - info.base_frequency) <= 25.0; });
        if (near_base && value > 0.0) {
          for (std::size_t i = 0; i < cores && i < info.core_frequencies.size(); ++i) {
            info.core_frequencies[i] = value;
          }
        }
      }
    }
  }
  // Step 9: a package clock well above every core clock lifts them.
  double highest = 0.0;
  for (const double f : info.core_frequencies) highest = std::max(highest, f);
  // Core clocks of 3000 and 3200 with a package clock of 3400 (above 3250) both become 3400. A
  // package clock of 3220 changes nothing.
  if (package_clock > 0.0 && package_clock > highest + 50.0) {
    for (double& f : info.core_frequencies) f = std::max(f, package_clock);
  }
}

// Step 10: the CPU fan, else the fastest motherboard fan.
void ApplyCpuFan(CpuInfo& info, const std::vector<LHMSensorData>& motherboard) {
  // The first fan with "CPU" in its name and a positive reading wins outright.
  for (const auto& sensor : motherboard) {
    if (sensor.type == "Fan" && sensor.value > 0.0 && Contains(sensor.name, "CPU")) {
      info.fan_rpm = Kestrune::TruncateToInt32(sensor.value);
      return;
    }
  }
  std::int32_t best = 0;
  for (const auto& sensor : motherboard) {
    // Otherwise the fastest fan of any name is used: readings of 800.7 and 1200 give 1200, and
    // all-zero readings leave fan_rpm at 0.
    if (sensor.type == "Fan" && sensor.value > best) best = Kestrune::TruncateToInt32(sensor.value);
  }
  if (best > 0) info.fan_rpm = best;
}

}  // namespace

CpuInfo GetCpuInfoFromMonitor(HardwareMonitor::Impl* impl) {
  CpuInfo info;
  if (impl == nullptr) return info;
  // The lock is taken after the null check, so a null Impl returns the default record without
  // locking.
  std::lock_guard lock(g_cpu_build_mutex);

  // Collected once, before any ReadPdhDouble below, so the counter reads of this build see this
  // collection.
  if (impl->pdh_query) impl->pdh_query->Collect();

  const platform::CpuTopology topology = platform::CpuTopologyReader(impl->options.host_root).Read();
  info.threads = topology.online_count;
  // Without a physical core count from the topology, the core count is estimated from the online
  // thread count.
  info.cores = topology.physical_core_count > 0 ? topology.physical_core_count
                                                : platform::EstimatedCoreCount(info.threads);

  // Step 4: the brand text of the first processor.
  if (const auto block = platform::CpuInfoReader(impl->options.host_root).ReadFirstBlock()) {
    info.name = TrimBlanks(block->model_name);
  }

  // Steps 5 and 6: model details and power features, read afresh.
  const platform::CpuidSource& cpuid = *impl->options.cpuid;
  DetectCpuCaches(cpuid, info.l1_cache, info.l2_cache, info.l3_cache);
  info.socket_designation = LookupCpuSocket(cpuid, impl->options.host_root);
  info.manufacturing_process = LookupCpuProcessNode(info.name);
  info.die_size = LookupCpuDieSize(info.name);
  info.stepping = FormatCpuSignature(cpuid);
  DetectCpuPowerFeatures(cpuid, impl->options.host_root, info.c_states, info.p_states,
                         info.turbo_boost_enabled, info.turbo_boost_status);

  info.utilization_percent = HardwareMonitor::Impl::ReadPdhDouble(impl->cpu_total_counter);
  impl->last_cpu_usage = info.utilization_percent;

  const std::size_t n = impl->core_counters.size();
  // resize keeps the stored vector the same length as the counter list, and this build then
  // overwrites every slot.
  impl->last_core_usage.resize(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double usage = HardwareMonitor::Impl::ReadPdhDouble(impl->core_counters[i]);
    info.core_usages.push_back(usage);
    impl->last_core_usage[i] = usage;
  }

  const std::size_t m = impl->core_freq_counters.size();
  impl->last_core_frequencies.resize(m, 0.0);
  double highest = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double clock = HardwareMonitor::Impl::ReadPdhDouble(impl->core_freq_counters[i]);
    info.core_frequencies.push_back(clock);
    impl->last_core_frequencies[i] = clock;
    if (clock > highest) highest = clock;
  }
  // base_frequency stays 0 when there are no clock counters or all of them read 0. The near-base
  // test in step 8 then compares against 0.
  if (highest > 0) info.base_frequency = highest;

  // Steps 8-10: the companion's readings, from one consistent copy.
  if (impl->lhm_client_present.load()) {
    // This part runs only when a companion is present; otherwise the counter values and defaults
    // stand.
    const AllSensorData snapshot = impl->GetCachedSensorData();
    ApplyCpuSensors(info, snapshot.cpu);
    ApplyCpuFan(info, snapshot.motherboard);
  }

  // Set on every non-null build, whether or not the companion readings were applied.
  info.data_source = static_cast<std::int32_t>(DataSource::LHM);
  return info;
}

}  // namespace kestrune::hardware
