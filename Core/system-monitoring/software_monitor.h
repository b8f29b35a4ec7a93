#pragma once

#include <cstdint>
#include <vector>

#include "Core/platform/clock.h"
#include "Core/system-monitoring/software_change.h"

namespace Kestrune::SystemMonitoring {

class SystemMonitorThreadSafe;

// Watches the installed software for installs, updates and uninstalls, at
// most once per check interval (five minutes of wall-clock time), driven by
// the service host's software-monitor thread.
//
// This form keeps the monitor's life cycle, flags and throttle but reads no
// program list yet: every check finds no change.
//
// Messages go to the sensors log at INFO.
//
// Threading: one thread (the software-monitor thread) creates, drives and
// destroys the object; nothing in it is shared.
class SoftwareMonitor {
 public:
  static constexpr std::int64_t kCheckIntervalMs = 300000;

  // `writer` is not owned and may be null (changes are then not saved).
  explicit SoftwareMonitor(SystemMonitorThreadSafe* writer,
                           const kestrune::platform::Clock& clock =
                               kestrune::platform::SystemClock());
  ~SoftwareMonitor();

  SoftwareMonitor(const SoftwareMonitor&) = delete;
  SoftwareMonitor& operator=(const SoftwareMonitor&) = delete;

  // The first scan; later calls only say that it already ran.
  void Initialize();
  // Initialises when that has not happened, then enables checks.
  void StartMonitoring();
  // The changes since the last scan; empty while disabled or before the
  // interval has passed.
  std::vector<SoftwareChange> CheckForChanges();
  void StopMonitoring();

  bool IsMonitoring() const { return monitoring_enabled_; }
  bool IsInitialized() const { return initialized_; }

 private:
  // Wall-clock 100-ns ticks since 1970.
  std::int64_t NowTicks() const;

  const kestrune::platform::Clock& clock_;
  bool monitoring_enabled_ = false;
  bool initialized_ = false;
  std::int64_t last_check_ = 0;  // 100-ns ticks; 0 until Initialize finished
  const std::int64_t check_interval_ms_ = kCheckIntervalMs;
  SystemMonitorThreadSafe* const db_wrapper_;
};

}  // namespace Kestrune::SystemMonitoring
