#include "Core/hardware-monitoring/memory_info_builder.h"

#include <cmath>
#include <cstdint>
#include <mutex>

#include "Core/hardware-monitoring/data_source.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/platform/meminfo.h"
#include "Core/shared-utils/numeric_cast.h"

namespace kestrune::hardware {
namespace {

// Guards every use of the Impl's PDH monitor by this builder.
std::mutex g_pdh_monitor_mutex;

// kB to whole MiB; a value beyond the record's 32 bits saturates.
std::int32_t KiBToMiB(std::uint64_t kib) {
  const std::uint64_t mib = kib >> 10;
  return mib > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(mib);
}

}  // namespace

MemoryInfo GetMemoryInfoFromMonitor(HardwareMonitor::Impl* impl) {
  MemoryInfo info;
  if (impl == nullptr) return info;

  if (const auto status = platform::MemInfoReader(impl->options.host_root).Read()) {
    const auto total = status->Value("MemTotal");
    const auto available = status->Value("MemAvailable");
    if (total && available) {
      info.total_mb = KiBToMiB(*total);
      info.available_mb = KiBToMiB(*available);
      info.used_mb = info.total_mb - info.available_mb;
      if (info.total_mb > 0) {
        info.utilization_percent =
            static_cast<double>(info.used_mb) / static_cast<double>(info.total_mb) * 100.0;
      }
      const std::uint64_t commit_limit = status->Value("CommitLimit").value_or(0);
      const std::uint64_t committed = status->Value("Committed_AS").value_or(0);
      info.page_file_total_mb = KiBToMiB(commit_limit);
      info.page_file_usage_mb = KiBToMiB(committed);
      info.virtual_available_mb = KiBToMiB(commit_limit > committed ? commit_limit - committed : 0);
      info.data_source = static_cast<std::int32_t>(DataSource::PDH);
    }
  }

  if (impl->pdh_monitor) {
    PdhMemoryStats stats;
    {
      std::lock_guard lock(g_pdh_monitor_mutex);
      impl->pdh_monitor->CollectData();
      stats = impl->pdh_monitor->GetMemoryStats();
    }
    info.paged_pool_mb = Kestrune::TruncateToInt32(stats.pool_paged_mb);
    info.nonpaged_pool_mb = Kestrune::TruncateToInt32(stats.pool_nonpaged_mb);
    info.committed_mb = Kestrune::TruncateToInt32(stats.committed_mb);
    info.cached_mb = Kestrune::TruncateToInt32(stats.standby_cache_mb + stats.modified_list_mb);
  }

  if (impl->lhm_client_present.load()) {
    for (const auto& reading : impl->GetCachedSensorData().memory) {
      if (reading.type == "Load" && reading.name == "Memory") info.utilization_percent = reading.value;
    }
  }
  return info;
}

}  // namespace kestrune::hardware
