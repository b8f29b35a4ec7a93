#include "Core/hardware-monitoring/cpu_info_builder.h"

#include <mutex>
#include <string>

#include "Core/hardware-monitoring/data_source.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/platform/cpu_info.h"
#include "Core/platform/cpu_topology.h"

namespace kestrune::hardware {
namespace {

// Serialises builds: they share the counter query's collection and the
// Impl's last-reading members.
std::mutex g_cpu_build_mutex;

// Spaces and tabs at both ends go; nothing else is trimmed.
std::string TrimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

CpuInfo GetCpuInfoFromMonitor(HardwareMonitor::Impl* impl) {
  CpuInfo info;
  if (impl == nullptr) return info;
  std::lock_guard lock(g_cpu_build_mutex);

  if (impl->pdh_query) impl->pdh_query->Collect();

  const platform::CpuTopology topology = platform::CpuTopologyReader(impl->options.host_root).Read();
  info.threads = topology.online_count;
  info.cores = topology.physical_core_count > 0 ? topology.physical_core_count
                                                : platform::EstimatedCoreCount(info.threads);

  if (const auto text = platform::CpuInfoReader(impl->options.host_root).Read()) {
    info.name = TrimBlanks(text->model_name);
  }

  info.utilization_percent = HardwareMonitor::Impl::ReadPdhDouble(impl->cpu_total_counter);
  impl->last_cpu_usage = info.utilization_percent;

  const std::size_t n = impl->core_counters.size();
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
  if (highest > 0) info.base_frequency = highest;

  info.data_source = static_cast<std::int32_t>(DataSource::LHM);
  return info;
}

}  // namespace kestrune::hardware
