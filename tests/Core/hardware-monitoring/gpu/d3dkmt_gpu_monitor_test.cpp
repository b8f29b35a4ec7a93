#include "Core/hardware-monitoring/gpu/d3dkmt_gpu_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/process/linux_process_source.h"
#include "Core/shared-utils/logger.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"

namespace kestrune::testing {
namespace {

using hardware::D3DKMTGpuMonitor;
using hardware::GpuProcessInfo;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
// Running times in 100-ns units.
constexpr std::uint64_t k100nsPerSecond = 10'000'000;

// A GPU monitor over a writable copy of the drm-clients host, read through
// the real process reader, on a fake clock.
class GpuMonitorTest : public ::testing::Test {
 protected:
  GpuMonitorTest() { Logger::Instance().AttachSink(&log_); }
  ~GpuMonitorTest() override {
    monitor_.reset();
    Logger::Instance().DetachSink(&log_);
  }

  D3DKMTGpuMonitor& Create() {
    processes_ = std::make_unique<platform::LinuxProcessSource>(host_.Root());
    monitor_ = std::make_unique<D3DKMTGpuMonitor>(*processes_, host_.Root(), clock_);
    return *monitor_;
  }

  std::optional<GpuProcessInfo> Sample(std::uint32_t pid) {
    for (const GpuProcessInfo& record : monitor_->GetProcessGpuUsage()) {
      if (record.pid == pid) return record;
    }
    return std::nullopt;
  }
  std::optional<GpuProcessInfo> SampleAfter(std::int64_t ms, std::uint32_t pid) {
    clock_.Advance(std::chrono::milliseconds(ms));
    return Sample(pid);
  }

  // The glxgears client (pid 100) with a busy time and 512 MiB vram. Its
  // two descriptors share one open file, so both show the same text.
  void WriteClient(const std::string& text) {
    host_.Write("/proc/100/fdinfo/3", text);
    host_.Write("/proc/100/fdinfo/4", text);
  }
  void WriteGfx(std::uint64_t busy_ns, const std::string& extra = {}) {
    WriteClient("drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t12\n"
                "drm-memory-vram:\t524288 KiB\ndrm-engine-gfx:\t" +
                std::to_string(busy_ns) + " ns\n" + extra);
  }
  // The same client in the cycles-only form.
  void WriteCycles(std::uint64_t cycles, std::uint64_t total) {
    WriteClient("drm-client-id:\t12\ndrm-total-vram0:\t8 MiB\ndrm-cycles-rcs:\t" +
                std::to_string(cycles) + "\ndrm-total-cycles-rcs:\t" + std::to_string(total) +
                "\n");
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : log_.Entries()) {
      if (entry.category == LogCategory::sensors) lines.push_back(entry.text);
    }
    return lines;
  }

  HostTreeCopy host_{"drm-clients"};
  FakeClock clock_;
  CaptureLogSink log_;
  std::unique_ptr<platform::LinuxProcessSource> processes_;
  std::unique_ptr<D3DKMTGpuMonitor> monitor_;
};

TEST_F(GpuMonitorTest, InitializesOnlyWithAnAdapterThatPublishesClients) {
  EXPECT_TRUE(Create().Initialize());
  EXPECT_TRUE(monitor_->Initialize());  // a second call

  host_.Remove("/sys/class/drm");
  EXPECT_FALSE(Create().Initialize());
  EXPECT_TRUE(monitor_->GetProcessGpuUsage().empty());
  EXPECT_TRUE(Lines().empty());  // no adapter is no error

  host_.Write("/sys/class/drm", "a file where the folder should be\n");
  EXPECT_FALSE(Create().Initialize());
  EXPECT_EQ(Lines(), std::vector<std::string>{"[D3DKMT] SetupDiGetClassDevsW failed: 20"});
}

TEST_F(GpuMonitorTest, FirstSampleGivesEveryClientProcessMostMemoryFirst) {
  ASSERT_TRUE(Create().Initialize());
  const std::vector<GpuProcessInfo> records = monitor_->GetProcessGpuUsage();

  struct Expected {
    std::uint32_t pid;
    const char* name;
    std::uint64_t dedicated;
    std::uint64_t shared;
    const char* engine;
    std::uint64_t running_time;
  };
  const Expected expected[] = {
      // vram 512 MiB, gtt 256 MiB and cpu 0 in KiB; one client behind two fds.
      {100, "glxgears", 512 * kMiB, 256 * kMiB, "3D", 3909 * k100nsPerSecond},
      // Two clients: their memory and their gfx times add up.
      {300, "Xorg", 96 * kMiB, 4 * kMiB, "3D", 100 * k100nsPerSecond},
      // Video at capacity 2: 1800 s of engine time is 900 s of the class.
      {200, "ffmpeg", 16 * kMiB, 48 * kMiB, "Video Decode", 900 * k100nsPerSecond},
  };
  ASSERT_EQ(records.size(), std::size(expected));  // not 400 (framebuffer) nor 500 (no id)
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].pid);
    EXPECT_EQ(records[i].pid, expected[i].pid);
    EXPECT_EQ(records[i].process_name, expected[i].name);
    EXPECT_EQ(records[i].dedicated_bytes, expected[i].dedicated);
    EXPECT_EQ(records[i].shared_bytes, expected[i].shared);
    EXPECT_EQ(records[i].engine_name, expected[i].engine);
    EXPECT_EQ(records[i].running_time, expected[i].running_time);
    EXPECT_EQ(records[i].gpu_usage, 0.0);  // no previous sample
  }
}

TEST_F(GpuMonitorTest, UsageIsTheBusiestEnginesShareSinceThePreviousSample) {
  const std::uint64_t base = 3909 * kNsPerSecond;
  ASSERT_TRUE(Create().Initialize());
  Sample(100);

  WriteGfx(base + 750'000'000);  // 0.75 s busy in 1.5 s
  EXPECT_DOUBLE_EQ(SampleAfter(1500, 100)->gpu_usage, 50.0);

  // Capacity 2: the same busy time is half the share.
  WriteGfx(base + 750'000'000 + 1'500'000'000, "drm-engine-capacity-gfx:\t2\n");
  const auto halved = SampleAfter(1500, 100);
  // The running time itself halves with the capacity, so it falls below the
  // previous sample: that interval reads 0 and sets a new baseline.
  EXPECT_EQ(halved->gpu_usage, 0.0);
  WriteGfx(base + 750'000'000 + 3'000'000'000ull, "drm-engine-capacity-gfx:\t2\n");
  EXPECT_DOUBLE_EQ(SampleAfter(1500, 100)->gpu_usage, 50.0);
}

TEST_F(GpuMonitorTest, CountersThatDipAreHeldAndFallingTimesReadZero) {
  const std::uint64_t base = 3909 * kNsPerSecond;
  ASSERT_TRUE(Create().Initialize());
  Sample(100);

  // A driver value below the last one is held: no progress, no spike.
  WriteGfx(base - 5 * kNsPerSecond);
  auto record = SampleAfter(1500, 100);
  EXPECT_EQ(record->gpu_usage, 0.0);
  EXPECT_EQ(record->running_time, 3909 * k100nsPerSecond);
  WriteGfx(base + 300'000'000);
  EXPECT_DOUBLE_EQ(SampleAfter(1500, 100)->gpu_usage, 20.0);

  // Xorg closes its busier client: the busiest time falls from 100 s to
  // 40 s. That sample reads 0 (not 100) and becomes the new baseline.
  Sample(300);
  host_.Remove("/proc/300/fd/3");
  EXPECT_EQ(SampleAfter(1500, 300)->gpu_usage, 0.0);
  host_.Write("/proc/300/fdinfo/4",
              "drm-client-id:\t6\ndrm-resident-vram:\t32 MiB\ndrm-engine-gfx:\t40750000000 ns\n");
  EXPECT_DOUBLE_EQ(SampleAfter(1500, 300)->gpu_usage, 50.0);
}

TEST_F(GpuMonitorTest, CyclesOnlyEnginesBuildUpRunningTime) {
  WriteCycles(1000, 10'000);
  ASSERT_TRUE(Create().Initialize());
  auto record = Sample(100);
  EXPECT_EQ(record->engine_name, "");  // no running time yet: memory only
  EXPECT_EQ(record->running_time, 0u);
  EXPECT_EQ(record->dedicated_bytes, 8 * kMiB);

  WriteCycles(1000 + 2500, 10'000 + 10'000);  // a quarter of the GPU's cycles
  record = SampleAfter(1500, 100);
  EXPECT_EQ(record->engine_name, "3D");
  EXPECT_EQ(record->running_time, 375 * 10'000u);  // 0.375 s
  EXPECT_DOUBLE_EQ(record->gpu_usage, 25.0);
  WriteCycles(3500 + 5000, 20'000 + 10'000);  // half
  record = SampleAfter(1500, 100);
  EXPECT_EQ(record->running_time, (375 + 750) * 10'000u);
  EXPECT_DOUBLE_EQ(record->gpu_usage, 50.0);
}

TEST_F(GpuMonitorTest, BogusRunningTimesAreIgnoredAndOldSamplesStartOver) {
  // 3.1536e15 (100 ns) is 3.1536e17 ns: that engine is skipped, the next
  // busiest names the process.
  WriteGfx(3909 * kNsPerSecond, "drm-engine-dec:\t315360000000000000 ns\n");
  ASSERT_TRUE(Create().Initialize());
  EXPECT_EQ(Sample(100)->engine_name, "3D");

  WriteGfx(3910 * kNsPerSecond);
  EXPECT_DOUBLE_EQ(SampleAfter(2000, 100)->gpu_usage, 50.0);
  // Not a client for 6 s: its previous sample is dropped, and when it comes
  // back it starts over.
  WriteClient("drm-driver:\tamdgpu\n");
  EXPECT_FALSE(SampleAfter(6000, 100).has_value());
  WriteGfx(3913 * kNsPerSecond);
  EXPECT_EQ(SampleAfter(1000, 100)->gpu_usage, 0.0);
  WriteGfx(3914 * kNsPerSecond);
  EXPECT_DOUBLE_EQ(SampleAfter(4000, 100)->gpu_usage, 25.0);
}

TEST_F(GpuMonitorTest, EngineKeysMapToTheirClassNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"gfx", "3D"},
      {"render", "3D"},
      {"rcs", "3D"},
      {"gpu", "3D"},
      {"fragment", "3D"},
      {"vertex-tiler", "3D"},
      {"dec", "Video Decode"},
      {"video", "Video Decode"},
      {"vcs", "Video Decode"},
      {"enc", "Video Encode"},
      {"enc_1", "Video Encode"},
      {"video-enhance", "Video Processing"},
      {"vecs", "Video Processing"},
      {"copy", "Copy"},
      {"bcs", "Copy"},
      {"dma", "Copy"},
      {"sdma", "Copy"},
      {"compute", "compute"},
      {"ccs", "ccs"},
      {"an-engine-key-longer-than-thirty-one", "an-engine-key-longer-than-thirt"},
  };
  for (const auto& [key, name] : rows) EXPECT_EQ(D3DKMTGpuMonitor::EngineName(key), name) << key;
}

}  // namespace
}  // namespace kestrune::testing
