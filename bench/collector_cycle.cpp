// The process collector's cost per cycle against the floor of a process
// scan, on this machine's processes: runs the process monitor's update (the
// list refresh and the CPU, memory and GPU passes it joins, and the views
// it rebuilds) as the service does every two seconds, and one bare pass
// over /proc/<pid>/stat (bench/proc_scan_floor.h) right after each update,
// and prints the processor time (user and system, of the whole program)
// each took on average.
//
// The trust worker is left out: it judges each executable once, in the
// background, and is no part of a cycle.
//
// Usage: ProgramData=<folder> collector_cycle [updates, default 20]
// (the monitor logs under the data root, as the service does)
// Prints one line: "updates N processes P update_ms U floor_ms F ratio R".

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "Core/hardware-monitoring/gpu/d3dkmt_gpu_monitor.h"
#include "Core/hardware-monitoring/network/network_process_monitor.h"
#include "Core/hardware-monitoring/pdh_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor_base.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/process/process_source.h"
#include "Core/platform/service/service_lookup.h"
#include "bench/proc_scan_floor.h"

namespace {

using kestrune::hardware::D3DKMTGpuMonitor;
using kestrune::hardware::NetworkProcessMonitor;
using kestrune::hardware::PDHMonitor;
using kestrune::hardware::ProcessMonitor;

// Processor time of the whole program so far, in milliseconds.
double CpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const long updates = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20;
  if (updates <= 0) return 2;
  ProcessMonitor monitor(ProcessMonitor::Dependencies{
      kestrune::platform::SystemProcessSource(), kestrune::platform::SystemServiceLookup(),
      kestrune::platform::SystemClock(), [] { return std::make_unique<PDHMonitor>(); },
      [] { return std::make_unique<D3DKMTGpuMonitor>(); },
      [] { return std::make_unique<NetworkProcessMonitor>(); }});
  monitor.Initialize();

  // The cadence the service keeps: every pass is due at each update.
  constexpr auto kPeriod = std::chrono::milliseconds(2000);
  double update_ms = 0.0;
  double floor_ms = 0.0;
  std::size_t processes = 0;
  for (long i = 0; i < updates; ++i) {
    std::this_thread::sleep_for(kPeriod);
    const double before = CpuMs();
    monitor.Update();
    const double between = CpuMs();
    processes = ScanProcOnce().processes;
    update_ms += between - before;
    floor_ms += CpuMs() - between;
  }
  monitor.Shutdown();
  const double per_update = update_ms / static_cast<double>(updates);
  const double per_floor = floor_ms / static_cast<double>(updates);
  std::printf("updates %ld processes %zu update_ms %.3f floor_ms %.3f ratio %.2f\n", updates,
              processes, per_update, per_floor, per_floor > 0 ? per_update / per_floor : 0.0);
  return 0;
}
