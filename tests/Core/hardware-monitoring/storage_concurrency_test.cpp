// Storage builds (SMART included) and baseline resets from several threads
// at once; the target also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/disk_info_builder.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/storage_state.h"
#include "tests/Core/hardware-monitoring/storage_monitor_options.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware {
namespace {

// Two builder threads, one baseline-reset thread and one clock-advancing thread all share a single
// StorageState and Impl; the test passes when every build still lists all six drives and
// ThreadSanitizer reports no race.
TEST(StorageConcurrencyTest, TwoBuildersAndResetsShareTheState) {
  const kestrune::testing::HostTreeCopy host("storage-desktop");
  kestrune::testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  platform::VolumeTable volumes(host.Root(), [](const std::filesystem::path&) {
    return std::optional<platform::VolumeSpace>(platform::VolumeSpace{1ull << 40, 1ull << 39});
  });
  // Atomic because the builders read counters at the same time; each read adds 4096, so bytes_read
  // grows on every sample and two samples of a volume never show the same count.
  std::atomic<std::int64_t> bytes{0};
  StorageState::Seams seams;
  seams.volumes = &volumes;
  seams.clock = &clock;
  seams.counters = [&bytes](const platform::Volume&) {
    DiskPerformance counters;
    counters.bytes_read = bytes += 4096;
    return std::optional<DiskPerformance>(counters);
  };
  // SMART on, through a runner that starts no process: the reader, its
  // cache and the refresh time are shared by the builds too.
  const std::string scan = kestrune::testing::ReadFile(kestrune::testing::FixturePath("smartctl/scan.json"));
  const std::string nvme =
      kestrune::testing::ReadFile(kestrune::testing::FixturePath("smartctl/nvme_with_message.json"));
  // Counts runner calls from any thread; the final check needs at least one, which shows SMART
  // went through the runner and was not skipped.
  std::atomic<int> smart_runs{0};
  seams.enable_smartctl = [] { return true; };
  seams.smart_reader = [&] {
    SmartReader::Seams reader;
    reader.program_folder = "/nonexistent";
    reader.system_path = "/usr/bin/env";  // any root-owned file passes the trust check
    reader.clock = &clock;
    reader.resolve_drive = [&volumes](std::string_view drive) { return ResolveDriveDisk(drive, volumes); };
    // Canned answers: a three-argument call with "--scan" second gets the scan fixture, a
    // four-argument call ending in "/dev/nvme0" gets the NVMe fixture, and anything else gets
    // empty output and exit code 1.
    reader.runner = [&scan, &nvme, &smart_runs](const std::filesystem::path&, const std::vector<std::string>& argv,
                                   const std::vector<std::string>&, const platform::CapturedRunLimits&) {
      ++smart_runs;
      platform::CapturedRunResult result;
      result.exit_code = 1;
      if (argv.size() == 3 && argv[1] == "--scan") result.output = scan;
      if (argv.size() == 4 && argv[3] == "/dev/nvme0") result.output = nvme;
      if (!result.output.empty()) result.exit_code = 0;
      return result;
    };
    return std::make_unique<SmartReader>(reader);
  };
  StorageState state(seams);

  const HardwareMonitor::Impl impl(testing::StorageOnlyOptions(host.Root(), clock, state));

  std::vector<std::thread> threads;
  for (int builder = 0; builder < 2; ++builder) {
    threads.emplace_back([&impl] {
      // Six is the drive count of the storage-desktop tree (C:, D:, E:, G:, H:, I:), and it must
      // hold even while resets run alongside.
      for (int i = 0; i < 10; ++i) EXPECT_EQ(GetDiskInfoFromMonitor(&impl).size(), 6u);
    });
  }
  threads.emplace_back([&state] {
    for (int i = 0; i < 50; ++i) state.ResetBaselines();
  });
  threads.emplace_back([&clock] {  // SMART falls due again and again
    for (int i = 0; i < 10; ++i) {
      clock.Advance(std::chrono::seconds(61));
      // Yielding between the ten steps gives the builders a chance to run between clock jumps.
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(smart_runs.load(), 0);
}

}  // namespace
}  // namespace kestrune::hardware
