#include "Core/system-monitoring/software_monitor.h"

#include <chrono>
#include <string_view>

#include "Core/shared-utils/logger.h"

namespace Kestrune::SystemMonitoring {
namespace {

void LogInfo(std::string_view text) {
  Logger::Instance().Log(LogCategory::sensors, LogLevel::INFO, text);
}

}  // namespace

SoftwareMonitor::SoftwareMonitor(SystemMonitorThreadSafe* writer,
                                 const kestrune::platform::Clock& clock)
    : clock_(clock), db_wrapper_(writer) {
  LogInfo(std::string("[SOFTWARE_MONITOR] Constructor called, db_wrapper=") +
          (db_wrapper_ != nullptr ? "valid" : "NULL"));
}

SoftwareMonitor::~SoftwareMonitor() { monitoring_enabled_ = false; }

std::int64_t SoftwareMonitor::NowTicks() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch())
             .count() /
         100;
}

void SoftwareMonitor::Initialize() {
  if (initialized_) {
    LogInfo("[SOFTWARE_MONITOR] Already initialized, skipping");
    return;
  }
  LogInfo("[SOFTWARE_MONITOR] Initialize() starting...");
  last_check_ = NowTicks();
  initialized_ = true;
  LogInfo("[SOFTWARE_MONITOR] Initialization complete!");
}

void SoftwareMonitor::StartMonitoring() {
  if (!initialized_) Initialize();
  monitoring_enabled_ = true;
}

std::vector<SoftwareChange> SoftwareMonitor::CheckForChanges() {
  if (!monitoring_enabled_) {
    LogInfo("[SOFTWARE_MONITOR] CheckForChanges called but monitoring is disabled");
    return {};
  }
  const std::int64_t now = NowTicks();
  if ((now - last_check_) / 10000 < check_interval_ms_) return {};
  // No program list is read yet, so a due check finds nothing new.
  last_check_ = now;
  return {};
}

void SoftwareMonitor::StopMonitoring() { monitoring_enabled_ = false; }

}  // namespace Kestrune::SystemMonitoring
