/*
 * Builds the process-wide storage state from seams, filling each empty seam with the real source:
 * the system volume table and clock, sysfs queries, block device stats, a default SMART reader and
 * the configured smartctl switch. Sampling reads a volume's I/O counters and turns them into rates
 * against that volume's previous sample, kept in a table under its own small lock. The state also
 * removes leftover benchmark temp files from every volume.
 */
#include "Core/hardware-monitoring/storage_state.h"

#include <unistd.h>

#include <chrono>

#include "Core/platform/storage/block_device.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/storage/linux_drive_query_source.h"
#include "Core/shared-utils/config_manager.h"

namespace kestrune::hardware {
namespace {

constexpr const char* kBenchmarkPattern = "Kestrune_bench_*.tmp";

// Reduces a drive name with a colon to its letter, so "D:" and "D:/" both give "D"; any other name
// is kept whole.
std::string VolumeKey(std::string_view drive) {
  if (drive.size() > 1 && drive[1] == ':') drive = drive.substr(0, 1);
  return std::string(drive);
}

}  // namespace

StorageState::StorageState() : StorageState(Seams()) {}

StorageState::StorageState(Seams seams) : seams_(std::move(seams)) {
  if (seams_.volumes == nullptr) seams_.volumes = &platform::SystemVolumeTable();
  if (seams_.clock == nullptr) seams_.clock = &platform::SystemClock();
  if (!seams_.query_source) {
    // The volume table and clock are filled in above, so these defaults capture the resolved
    // pointers and not seams_ itself.
    platform::VolumeTable* volumes = seams_.volumes;
    seams_.query_source = [volumes] {
      return std::make_unique<platform::LinuxDriveQuerySource>(*volumes, volumes->root());
    };
  }
  if (!seams_.counters) {
    platform::VolumeTable* volumes = seams_.volumes;
    const platform::Clock* clock = seams_.clock;
    seams_.counters = [volumes, clock](const platform::Volume& volume) -> std::optional<DiskPerformance> {
      // A fresh reader on the table's root for each read; a device without a readable stat gives
      // no counters.
      const auto stat = platform::BlockDeviceReader(volumes->root()).ReadDeviceStat(volume.device);
      if (!stat) return std::nullopt;
      const auto now_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock->SteadyNow().time_since_epoch()).count();
      return DiskPerformanceFromStat(*stat, now_ms);
    };
  }
  if (!seams_.smart_reader) seams_.smart_reader = [] { return std::make_unique<SmartReader>(); };
  if (!seams_.enable_smartctl) {
    // The configuration is read on every call, so a settings change takes effect at the next
    // check.
    seams_.enable_smartctl = [] { return Kestrune::ConfigManager::Instance().GetSettings().enableSmartctl; };
  }
}

StorageState& StorageState::Instance() {
  // Never destroyed: a build may still run on a detached task at exit.
  static StorageState* state = new StorageState();
  return *state;
}

bool StorageState::SampleVolumePerformance(std::string_view drive, DiskInfo& record) {
  // Cleared first so the flag is false even when the drive is not found.
  record.performance_calculating = false;
  const std::optional<platform::Volume> volume = seams_.volumes->Find(VolumeKey(drive));
  if (!volume) return false;
  return SampleVolume(*volume, record);
}

bool StorageState::SampleVolume(const platform::Volume& volume, DiskInfo& record) {
  record.performance_calculating = false;
  // The counters are read before the lock is taken, so a slow device read never holds up other
  // samples or a reset.
  const std::optional<DiskPerformance> counters = seams_.counters(volume);
  if (!counters) return false;
  const platform::Clock::SteadyTime now = seams_.clock->SteadyNow();
  std::lock_guard<std::mutex> lock(samples_mutex_);
  // The volume's first sample creates its entry. The delta is applied before the entry is
  // overwritten, so rates come from the previous counters and time.
  VolumePerformanceSample& entry = samples_[std::string(1, volume.letter)];
  ApplyPerformanceDelta(entry, *counters, now, record);
  entry.counters = *counters;
  entry.sampled_at = now;
  entry.valid = true;
  return true;
}

void StorageState::ResetBaselines() {
  std::lock_guard<std::mutex> lock(samples_mutex_);
  // Each volume's next sample then starts with a new entry.
  samples_.clear();
}

void StorageState::CleanupBenchmarkTempFiles() {
  for (const platform::Volume& volume : seams_.volumes->AllVolumes()) {
    // The folder is "Kestrune" under each mount path, resolved through the table's root; the
    // effective uid is passed with the pattern.
    const std::filesystem::path folder = seams_.volumes->root().Path(volume.mount_path) / "Kestrune";
    platform::RemoveMatchingFiles(folder, kBenchmarkPattern, ::geteuid());
  }
}

}  // namespace kestrune::hardware
