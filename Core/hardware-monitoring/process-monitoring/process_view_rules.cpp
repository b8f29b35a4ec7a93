#include "Core/hardware-monitoring/process-monitoring/process_view_rules.h"

#include <algorithm>
#include <tuple>

namespace kestrune::hardware {
namespace {

template <typename Keep>
std::vector<ProcessInfo> CopyIf(const std::vector<ProcessInfo>& rows, Keep keep) {
  std::vector<ProcessInfo> kept;
  kept.reserve(rows.size());
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(kept), keep);
  return kept;
}

template <typename Key>
void SortDescending(std::vector<ProcessInfo>& rows, Key key) {
  std::sort(rows.begin(), rows.end(),
            [&](const ProcessInfo& a, const ProcessInfo& b) { return key(a) > key(b); });
}

}  // namespace

ProcessViews BuildProcessViews(const std::vector<ProcessInfo>& rows) {
  ProcessViews views;

  views.cpu = rows;
  SortDescending(views.cpu, [](const ProcessInfo& r) { return r.cpu_percent; });

  views.memory = CopyIf(rows, [](const ProcessInfo& r) { return r.pid != 0; });
  SortDescending(views.memory, [](const ProcessInfo& r) { return r.memory_mb; });

  // Sorted before filtering: a process holding much GPU memory but idle
  // ranks above a busy one holding little.
  views.gpu = rows;
  SortDescending(views.gpu,
                 [](const ProcessInfo& r) { return std::tuple(r.gpu_memory_mb, r.gpu_percent); });
  std::erase_if(views.gpu, [](const ProcessInfo& r) {
    return !(r.gpu_percent > 0.0 || r.gpu_memory_mb > 0.0);
  });
  if (views.gpu.size() > kGpuViewLimit) views.gpu.resize(kGpuViewLimit);

  views.disk = CopyIf(rows, [](const ProcessInfo& r) { return r.disk_bytes_per_sec > 0.0; });
  SortDescending(views.disk, [](const ProcessInfo& r) { return r.disk_bytes_per_sec; });

  views.network = CopyIf(rows, [](const ProcessInfo& r) {
    return r.network_bytes_per_sec > 0.0 || r.network_total_recv_bytes > 0 ||
           r.network_total_send_bytes > 0 || r.connections_count > 0;
  });
  SortDescending(views.network, [](const ProcessInfo& r) {
    return std::tuple(r.network_bytes_per_sec,
                      r.network_total_recv_bytes + r.network_total_send_bytes,
                      r.connections_count);
  });

  return views;
}

}  // namespace kestrune::hardware
