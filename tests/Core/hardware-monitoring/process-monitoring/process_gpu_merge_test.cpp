#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/gpu/d3dkmt_gpu_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor_base.h"
#include "Core/platform/process/linux_process_source.h"
#include "Core/platform/service/systemd_service_lookup.h"
#include "tests/Core/hardware-monitoring/process-monitoring/process_monitor_harness.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/temp_dir.h"

namespace kestrune::testing {
namespace {

using hardware::D3DKMTGpuMonitor;
using hardware::ProcessInfo;
using hardware::ProcessMonitor;

constexpr std::uint64_t kTicksPerSecond = 10'000'000;

TEST(GpuEngineTextTest, WritesTheRunningTimeAfterTheEngineName) {
  const struct {
    std::uint64_t seconds_x10;  // tenths of a second, to reach below 1 s
    const char* text;
  } cases[] = {
      {450, "3D / 45s"},
      {36000, "3D / 1h"},
      {37250, "3D / 1h 2m 5s"},
      {36600, "3D / 1h 1m"},
      {39090, "3D / 1h 5m 9s"},
      {108070, "3D / 3h 7s"},
      {3000, "3D / 5m"},
      {3300, "3D / 5m 30s"},
      {10, "3D / 1s"},
      {9, "3D"},                          // below one second
      {315360000, "3D / 8760h"},          // 365 days
      {315360010, "3D"},                  // beyond 365 days
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessMonitor::GpuEngineText("3D", c.seconds_x10 * kTicksPerSecond / 10), c.text)
        << c.seconds_x10;
  }
  EXPECT_EQ(ProcessMonitor::GpuEngineText("", 45 * kTicksPerSecond), "");
  EXPECT_EQ(ProcessMonitor::GpuEngineText("Copy", 0), "Copy");
}

// The GPU pass over the drm-clients host's statistics, with the process
// table scripted: the fake lists pids 100, 200 and 300 as the fixture's GPU
// processes.
class ProcessGpuMergeTest : public ProcessMonitorHarness {
 protected:
  ProcessGpuMergeTest() {
    source_.Set(1, Plain("systemd", 0));
    source_.Set(100, Plain("glxgears"));
    source_.Set(300, Plain("Xorg"));
  }

  void Start() {
    CreateAndInitialize({}, [this](ProcessMonitor::Dependencies& dependencies) {
      dependencies.make_gpu_monitor = [this] {
        return std::make_unique<D3DKMTGpuMonitor>(source_, host_.Root(), clock_);
      };
    });
  }

  HostTreeCopy host_{"drm-clients"};
};

TEST_F(ProcessGpuMergeTest, RecordsFillTheRowsAndMissingOnesDropToZero) {
  Start();
  EXPECT_TRUE(Logged("[ProcessMonitor] D3DKMT GPU monitor initialized successfully"));

  auto glxgears = Row(100);
  EXPECT_DOUBLE_EQ(glxgears->gpu_memory_mb, 512.0);
  EXPECT_DOUBLE_EQ(glxgears->gpu_memory_committed, 768.0);
  EXPECT_EQ(glxgears->gpu_engine, "3D / 1h 5m 9s");
  EXPECT_EQ(glxgears->gpu_percent, 0.0);
  EXPECT_EQ(Row(300)->gpu_engine, "3D / 1m 40s");
  EXPECT_EQ(Row(1)->gpu_engine, "");
  EXPECT_EQ(Pids(monitor_->GetTopByGpu(kAllRows)), (std::vector<std::uint32_t>{100, 300}));

  // ffmpeg (200) starts after the list refresh: its record names a pid the
  // map does not hold and changes nothing. Xorg stops using the GPU and
  // drops to zero at this pass.
  source_.Set(200, Plain("ffmpeg"));
  host_.Remove("/proc/300/fd");
  AdvanceAndUpdate(1500);
  EXPECT_FALSE(Row(200).has_value());
  const auto xorg = Row(300);
  EXPECT_EQ(xorg->gpu_memory_mb, 0.0);
  EXPECT_EQ(xorg->gpu_memory_committed, 0.0);
  EXPECT_EQ(xorg->gpu_engine, "");
  EXPECT_EQ(Pids(monitor_->GetTopByGpu(kAllRows)), (std::vector<std::uint32_t>{100}));

  // Busy 0.75 s of the 1.5 s since the previous pass.
  const std::string busier =
      "drm-client-id:\t12\ndrm-memory-vram:\t524288 KiB\ndrm-engine-gfx:\t3909750000000 ns\n";
  host_.Write("/proc/100/fdinfo/3", busier);
  host_.Write("/proc/100/fdinfo/4", busier);
  AdvanceAndUpdate(1500);
  EXPECT_DOUBLE_EQ(Row(100)->gpu_percent, 50.0);
}

TEST_F(ProcessGpuMergeTest, AThrowingMonitorIsLoggedAndThePassCountsAsDone) {
  Start();
  int snapshots = 0;
  // Initialize refreshed the list just now, so the next pass's only
  // snapshot is the GPU monitor's.
  source_.OnSnapshot([&] {
    ++snapshots;
    throw std::runtime_error("process table gone");
  });
  AdvanceAndUpdate(1500);
  EXPECT_EQ(snapshots, 1);
  EXPECT_EQ(Lines(LogLevel::ERROR),
            std::vector<std::string>{
                "[ProcessMonitor] Exception in UpdateGpuUsage: process table gone"});
  EXPECT_EQ(Row(100)->gpu_engine, "3D / 1h 5m 9s");  // what the last pass wrote stays

  AdvanceAndUpdate(100);  // not due again: the failed pass counted as done
  EXPECT_EQ(snapshots, 1);
  source_.OnSnapshot({});
}

TEST_F(ProcessGpuMergeTest, WithoutAGpuMonitorEveryRowReadsNoGpu) {
  CreateAndInitialize();
  EXPECT_TRUE(Logged(
      "[ProcessMonitor] D3DKMT GPU monitor failed to initialize - GPU data will be unavailable"));
  EXPECT_TRUE(monitor_->GetTopByGpu(kAllRows).empty());
  EXPECT_EQ(Row(100)->gpu_engine, "");
}

// The whole monitor on the fixture host: real process reader, real GPU
// monitor, the GPU view in its order.
TEST(ProcessGpuFixtureTest, GpuViewListsTheFixturesGpuProcesses) {
  const platform::HostRoot root(FixturePath("host/drm-clients"));
  FakeClock clock;
  const platform::LinuxProcessSource source(root);
  const platform::SystemdServiceLookup services(root);
  ProcessMonitor monitor(ProcessMonitor::Dependencies{
      source, services, clock, [] { return std::unique_ptr<hardware::PDHMonitor>(); },
      [&] { return std::make_unique<D3DKMTGpuMonitor>(source, root, clock); }});
  ASSERT_TRUE(monitor.Initialize());

  const std::vector<ProcessInfo> gpu = monitor.GetTopByGpu(10);
  ASSERT_EQ(gpu.size(), 3u);
  EXPECT_EQ(gpu[0].pid, 100u);
  EXPECT_EQ(gpu[0].name, "glxgears");
  EXPECT_EQ(gpu[0].gpu_engine, "3D / 1h 5m 9s");
  EXPECT_EQ(gpu[1].pid, 300u);
  EXPECT_EQ(gpu[1].gpu_engine, "3D / 1m 40s");
  EXPECT_EQ(gpu[2].pid, 200u);
  EXPECT_EQ(gpu[2].gpu_engine, "Video Decode / 15m");
  EXPECT_DOUBLE_EQ(gpu[2].gpu_memory_mb, 16.0);
  EXPECT_DOUBLE_EQ(gpu[2].gpu_memory_committed, 64.0);
}

}  // namespace
}  // namespace kestrune::testing
