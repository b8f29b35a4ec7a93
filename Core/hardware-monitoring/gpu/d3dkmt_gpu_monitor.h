#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Core/hardware-monitoring/gpu/gpu_process_info.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/gpu/drm_client_source.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/process/process_source.h"

namespace kestrune::hardware {

// Per-process GPU use from the client statistics that the kernel's DRM
// drivers publish for every open GPU file (amdgpu, i915, xe): the memory a
// process holds on the GPUs, its busiest engine with that engine's running
// time, and how busy that engine was since the previous sample.
//
// Threading: no lock. GetProcessGpuUsage updates the previous samples, so
// its calls must not overlap; Initialize and Shutdown are called outside
// them. The process monitor's GPU pass is the only caller of
// GetProcessGpuUsage.
class D3DKMTGpuMonitor {
 public:
  // Reads this machine (host root from the environment, real clock).
  D3DKMTGpuMonitor();
  // All references must outlive the monitor.
  D3DKMTGpuMonitor(const platform::ProcessSource& processes, platform::HostRoot root,
                   const platform::Clock& clock);
  ~D3DKMTGpuMonitor();
  D3DKMTGpuMonitor(const D3DKMTGpuMonitor&) = delete;
  D3DKMTGpuMonitor& operator=(const D3DKMTGpuMonitor&) = delete;

  // True when at least one adapter publishes client statistics; a second
  // call after success returns true at once. False without a log line on a
  // machine without such an adapter.
  bool Initialize();
  // One record per process with GPU memory or engine time, most GPU memory
  // first; empty while not initialised.
  std::vector<GpuProcessInfo> GetProcessGpuUsage();
  void Shutdown();

  // The display name of a DRM engine key ("gfx" -> "3D"); an unknown key is
  // its own name, cut to 31 bytes.
  static std::string EngineName(std::string_view key);

 private:
  // The counters of one engine of one client of one process, as last read.
  struct EngineHistory {
    std::uint64_t value = 0;         // busy ns, or cycles
    std::uint64_t total_cycles = 0;  // cycles only
    std::uint64_t running_time = 0;  // built-up running time (100 ns), cycles only
    std::int64_t time_ns = 0;        // steady time of the read
    bool seen = false;               // read in the current sample
  };
  using EngineKey = std::tuple<std::uint32_t, std::string, std::string>;  // pid, client, engine
  // The previous sample of a process: its busiest running time and when.
  struct PreviousSample {
    std::uint64_t running_time = 0;
    std::int64_t time_ns = 0;
  };

  bool InitializeD3DKMT();
  bool EnumerateGpuAdapters();
  void SampleProcesses(std::map<std::uint32_t, GpuProcessInfo>& results);
  // The running time (100 ns) of one engine of one client, held monotonic.
  std::uint64_t EngineRunningTime(std::uint32_t pid, const platform::DrmClient& client,
                                  const std::string& engine,
                                  const platform::DrmEngineCounters& counters,
                                  std::int64_t now_ns);
  std::int64_t NowNs() const;

  const platform::ProcessSource& processes_;
  platform::DrmClientSource clients_;
  const platform::Clock& clock_;

  std::vector<platform::DrmAdapter> adapters_;
  bool initialized_ = false;
  std::map<std::uint32_t, PreviousSample> previous_samples_;
  std::map<EngineKey, EngineHistory> engine_history_;
};

}  // namespace kestrune::hardware
