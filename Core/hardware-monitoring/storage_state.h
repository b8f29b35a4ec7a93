#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/disk_performance_counters.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/storage/drive_query_source.h"
#include "Core/platform/storage/volume_table.h"
#include "LHMService/smart/smart_drive_info.h"
#include "LHMService/smart/smart_reader.h"

namespace kestrune::hardware {

// The process-wide state of the storage inventory and its I/O sampler,
// with the seams its tests replace.
//
// Threading: `build_mutex()` serialises storage builds and guards the
// set-up flag, the SMART reader, the SMART cache and its refresh time (the
// public members below). The previous-sample table has a small lock of
// its own, taken per sample and by ResetBaselines, so a reset never waits
// for a build that waits on smartctl.
class StorageState {
 public:
  using CounterSource = std::function<std::optional<DiskPerformance>(const platform::Volume& volume)>;
  using QuerySourceFactory = std::function<std::unique_ptr<platform::DriveQuerySource>()>;
  using SmartReaderFactory = std::function<std::unique_ptr<SmartReader>()>;

  struct Seams {
    platform::VolumeTable* volumes = nullptr;  // null: platform::SystemVolumeTable()
    QuerySourceFactory query_source;           // empty: sysfs under the volume table's root
    CounterSource counters;                    // empty: the block stat of the volume's device
    SmartReaderFactory smart_reader;           // empty: SmartReader()
    std::function<bool()> enable_smartctl;     // empty: ENABLE_SMARTCTL of the configuration
    const platform::Clock* clock = nullptr;    // null: the system clock
  };

  StorageState();
  explicit StorageState(Seams seams);
  StorageState(const StorageState&) = delete;
  StorageState& operator=(const StorageState&) = delete;

  static StorageState& Instance();

  std::mutex& build_mutex() { return build_mutex_; }
  platform::VolumeTable& volumes() { return *seams_.volumes; }
  const platform::Clock& clock() const { return *seams_.clock; }
  std::unique_ptr<platform::DriveQuerySource> MakeQuerySource() const { return seams_.query_source(); }
  std::unique_ptr<SmartReader> MakeSmartReader() const { return seams_.smart_reader(); }
  bool SmartctlEnabled() const { return seams_.enable_smartctl(); }

  bool SampleVolumePerformance(std::string_view drive, DiskInfo& record);
  bool SampleVolume(const platform::Volume& volume, DiskInfo& record);
  void ResetBaselines();
  void CleanupBenchmarkTempFiles();

  // Guarded by build_mutex().
  bool setup_done = false;
  std::unique_ptr<SmartReader> smart_reader;
  std::map<std::string, SmartDriveInfo> smart_cache;
  std::optional<platform::Clock::SteadyTime> last_smart_refresh;
  // The drive letters whose last query gave nothing (no model, no SMART),
  // not asked again while the drive list stays `smart_drive_list`.
  std::set<std::string> smart_unreadable;
  std::string smart_drive_list;

 private:
  Seams seams_;
  std::mutex build_mutex_;
  std::mutex samples_mutex_;
  std::map<std::string, VolumePerformanceSample> samples_;  // guarded by samples_mutex_
};

}  // namespace kestrune::hardware
