// Storage builds and baseline resets from several threads at once; the
// target also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/disk_info_builder.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/storage_state.h"
#include "tests/Core/hardware-monitoring/storage_monitor_options.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/fake_clock.h"

namespace kestrune::hardware {
namespace {

TEST(StorageConcurrencyTest, TwoBuildersAndResetsShareTheState) {
  const kestrune::testing::HostTreeCopy host("storage-desktop");
  kestrune::testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  platform::VolumeTable volumes(host.Root(), [](const std::filesystem::path&) {
    return std::optional<platform::VolumeSpace>(platform::VolumeSpace{1ull << 40, 1ull << 39});
  });
  std::atomic<std::int64_t> bytes{0};
  StorageState::Seams seams;
  seams.volumes = &volumes;
  seams.clock = &clock;
  seams.counters = [&bytes](const platform::Volume&) {
    DiskPerformance counters;
    counters.bytes_read = bytes += 4096;
    return std::optional<DiskPerformance>(counters);
  };
  seams.enable_smartctl = [] { return false; };
  StorageState state(seams);

  const HardwareMonitor::Impl impl(testing::StorageOnlyOptions(host.Root(), clock, state));

  std::vector<std::thread> threads;
  for (int builder = 0; builder < 2; ++builder) {
    threads.emplace_back([&impl] {
      for (int i = 0; i < 10; ++i) EXPECT_EQ(GetDiskInfoFromMonitor(&impl).size(), 6u);
    });
  }
  threads.emplace_back([&state] {
    for (int i = 0; i < 50; ++i) state.ResetBaselines();
  });
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace kestrune::hardware
