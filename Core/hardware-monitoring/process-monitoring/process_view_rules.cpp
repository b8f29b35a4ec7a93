#include "Core/hardware-monitoring/process-monitoring/process_view_rules.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <tuple>

namespace kestrune::hardware {
namespace {

// Views sort the positions of their rows, not the rows: the sort compares
// and moves small numbers instead of whole rows with their strings, and a
// view copies only the rows it keeps. Sorting positions in the order the
// rows had, with the rows' keys, makes the very same comparisons as sorting
// the rows, so rows with equal keys end where they did.

// Positions of the rows `keep` accepts, in input order.
template <typename Keep>
std::vector<std::size_t> PositionsIf(const std::vector<ProcessInfo>& rows, Keep keep) {
  std::vector<std::size_t> positions;
  positions.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (keep(rows[i])) positions.push_back(i);
  }
  return positions;
}

std::vector<std::size_t> AllPositions(const std::vector<ProcessInfo>& rows) {
  std::vector<std::size_t> positions(rows.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  return positions;
}

template <typename Key>
void SortDescending(const std::vector<ProcessInfo>& rows, std::vector<std::size_t>& positions,
                    Key key) {
  std::sort(positions.begin(), positions.end(),
            [&](std::size_t a, std::size_t b) { return key(rows[a]) > key(rows[b]); });
}

// Copies of the rows at `positions`, in that order.
std::vector<ProcessInfo> RowsAt(const std::vector<ProcessInfo>& rows,
                                const std::vector<std::size_t>& positions) {
  std::vector<ProcessInfo> copied;
  copied.reserve(positions.size());
  for (const std::size_t position : positions) copied.push_back(rows[position]);
  return copied;
}

}  // namespace

ProcessViews BuildProcessViews(const std::vector<ProcessInfo>& rows) {
  ProcessViews views;

  std::vector<std::size_t> cpu = AllPositions(rows);
  SortDescending(rows, cpu, [](const ProcessInfo& r) { return r.cpu_percent; });
  views.cpu = RowsAt(rows, cpu);

  std::vector<std::size_t> memory =
      PositionsIf(rows, [](const ProcessInfo& r) { return r.pid != 0; });
  SortDescending(rows, memory, [](const ProcessInfo& r) { return r.memory_mb; });
  views.memory = RowsAt(rows, memory);

  // Sorted before filtering: a process holding much GPU memory but idle
  // ranks above a busy one holding little.
  std::vector<std::size_t> gpu = AllPositions(rows);
  SortDescending(rows, gpu,
                 [](const ProcessInfo& r) { return std::tuple(r.gpu_memory_mb, r.gpu_percent); });
  std::erase_if(gpu, [&](std::size_t position) {
    return !(rows[position].gpu_percent > 0.0 || rows[position].gpu_memory_mb > 0.0);
  });
  if (gpu.size() > kGpuViewLimit) gpu.resize(kGpuViewLimit);
  views.gpu = RowsAt(rows, gpu);

  std::vector<std::size_t> disk =
      PositionsIf(rows, [](const ProcessInfo& r) { return r.disk_bytes_per_sec > 0.0; });
  SortDescending(rows, disk, [](const ProcessInfo& r) { return r.disk_bytes_per_sec; });
  views.disk = RowsAt(rows, disk);

  std::vector<std::size_t> network = PositionsIf(rows, [](const ProcessInfo& r) {
    return r.network_bytes_per_sec > 0.0 || r.network_total_recv_bytes > 0 ||
           r.network_total_send_bytes > 0 || r.connections_count > 0;
  });
  SortDescending(rows, network, [](const ProcessInfo& r) {
    return std::tuple(r.network_bytes_per_sec,
                      r.network_total_recv_bytes + r.network_total_send_bytes,
                      r.connections_count);
  });
  views.network = RowsAt(rows, network);

  return views;
}

}  // namespace kestrune::hardware
