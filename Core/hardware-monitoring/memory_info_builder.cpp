#include "Core/hardware-monitoring/memory_info_builder.h"

#include <cmath>
#include <cstdint>
#include <mutex>

#include "Core/hardware-monitoring/data_source.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/platform/counters/meminfo.h"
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

double UsedPercent(std::int32_t used_mb, std::int32_t total_mb) {
  return static_cast<double>(used_mb) / static_cast<double>(total_mb) * 100.0;
}

}  // namespace

MemoryInfo GetMemoryInfoFromMonitor(HardwareMonitor::Impl* impl) {
  MemoryInfo info;
  if (impl == nullptr) return info;

  // Step 2: the memory status.
  const auto status = platform::MemInfoReader(impl->options.host_root).ReadMemoryStatus();
  if (status) {
    info.total_mb = KiBToMiB(status->total_physical_kb);
    info.available_mb = KiBToMiB(status->available_physical_kb);
    info.used_mb = info.total_mb - info.available_mb;
    if (info.total_mb > 0) info.utilization_percent = UsedPercent(info.used_mb, info.total_mb);
    info.page_file_total_mb = KiBToMiB(status->total_page_file_kb);
    info.virtual_available_mb = KiBToMiB(status->available_page_file_kb);
    info.page_file_usage_mb = info.page_file_total_mb - info.virtual_available_mb;
    info.data_source = static_cast<std::int32_t>(DataSource::PDH);
  }

  // Step 3: the modules detected when the monitor was built. The record
  // reports the installed total; used and utilisation follow it only when
  // the status was read, so a missing status never reads as full memory.
  if (impl->cached_memory_valid) {
    impl->cached_memory.ApplyTo(info);
    if (impl->cached_total_mb > 0) {
      info.total_mb = impl->cached_total_mb;
      if (status) {
        info.used_mb = info.total_mb - info.available_mb;
        info.utilization_percent = UsedPercent(info.used_mb, info.total_mb);
      }
    }
  }

  // Step 4: pool, commit and cache figures, freshly collected.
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

  // Step 5: the companion's memory load wins.
  if (impl->lhm_client_present.load()) {
    for (const auto& reading : impl->GetCachedSensorData().memory) {
      if (reading.type == "Load" && reading.name == "Memory") info.utilization_percent = reading.value;
    }
  }
  return info;
}

}  // namespace kestrune::hardware
