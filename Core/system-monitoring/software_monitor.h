#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Core/che/proposed_event.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/trust/installed_software_source.h"
#include "Core/platform/base/manual_reset_event.h"
#include "Core/shared-utils/logger.h"
#include "Core/system-monitoring/software_change.h"

namespace Kestrune::SystemMonitoring {

class SystemMonitorThreadSafe;

// One installed program as the scan lists it. On Debian the entries are
// the packages of the dpkg database, so the texts are the UTF-8 bytes of
// its status file.
//
// Threading: a plain value record.
struct SoftwareInfo {
  std::string name;
  std::string version;
  std::string publisher;
  std::string install_date;  // as stored, unparsed
  std::string install_location;
  std::string uninstall_string;
  std::uint64_t size_bytes = 0;
  std::string registry_key;  // the root path, a backslash and the entry's key name
};

// What the monitor reads and calls besides its writer. A member left empty
// takes the service's own:
//  - clock: SystemClock();
//  - source: the dpkg database under HostRoot::FromEnvironment();
//  - memory_load: the machine's memory load in whole percent, nothing when
//    it cannot be read;
//  - propose: hands the event to the process's analysis engine and ignores
//    its decision.
// memory_load and propose run on impact workers, so they must be safe from
// any thread.
struct SoftwareMonitorServices {
  const kestrune::platform::Clock* clock = nullptr;
  std::shared_ptr<const kestrune::platform::InstalledSoftwareSource> source;
  std::function<std::optional<double>()> memory_load;
  std::function<void(const Kestrune::CHE::ProposedEvent&)> propose;
};

// Watches the installed software for installs, updates and uninstalls, at
// most once per check interval (five minutes of wall-clock time), driven by
// the service host's software-monitor thread. On the first run on a machine
// it stores the whole list once as the baseline of the change history. Ten
// minutes after a check that found changes, an impact worker measures how
// far the memory load rose, stores one degradation row per change and
// proposes a "degradation" event per change when the rise is large.
//
// Messages go to the sensors log.
//
// Threading: one thread (the software-monitor thread) creates, drives and
// destroys the object. The impact workers are the monitor's own threads:
// they read only members fixed at construction and the cancel event, and
// the destructor cancels the ones still waiting and joins them all, so none
// outlives the monitor. StopMonitoring cancels none of them.
class SoftwareMonitor {
 public:
  static constexpr std::int64_t kCheckIntervalMs = 300000;
  // How long after a batch of changes its impact is measured.
  static constexpr auto kImpactDelay = std::chrono::seconds(600);

  // `writer` is not owned and may be null (changes are then not saved).
  // The monitor reads the machine's own programs and memory load and
  // proposes to the process's engine.
  explicit SoftwareMonitor(SystemMonitorThreadSafe* writer,
                           const kestrune::platform::Clock& clock =
                               kestrune::platform::SystemClock());
  SoftwareMonitor(SystemMonitorThreadSafe* writer, SoftwareMonitorServices services);
  ~SoftwareMonitor();

  SoftwareMonitor(const SoftwareMonitor&) = delete;
  SoftwareMonitor& operator=(const SoftwareMonitor&) = delete;

  // The first scan, the first-run rows and the first baseline; later calls
  // only say that it already ran. Never throws.
  void Initialize();
  // Initialises when that has not happened, then enables checks.
  void StartMonitoring();
  // The changes since the last scan; empty while disabled, before the
  // interval has passed, when nothing changed or after an error. Never
  // throws.
  std::vector<SoftwareChange> CheckForChanges();
  // Only disables checks: running impact workers go on.
  void StopMonitoring();

  bool IsMonitoring() const { return monitoring_enabled_; }
  bool IsInitialized() const { return initialized_; }

  // The installed programs, sorted by name then version (byte order), one
  // record per name and version, filtered by IsRelevantProgram. Never
  // throws: an error is logged and the list is returned as far as it got.
  std::vector<SoftwareInfo> ScanRegistry();

 private:
  struct ImpactWorker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Takes a bundle whose every member is set.
  SoftwareMonitor(SystemMonitorThreadSafe* writer, SoftwareMonitorServices&& complete, int filled);

  static void Log(LogLevel level, const std::string& text);
  std::int64_t NowTicks() const;

  // The scan's steps.
  std::vector<SoftwareInfo> ScanUninstallKey(kestrune::platform::RegistryHive hive,
                                             std::string_view root);
  static SoftwareInfo ReadProgramEntry(const kestrune::platform::UninstallEntry& key,
                                       const std::string& key_name);
  static std::string ReadRegistryString(const kestrune::platform::UninstallEntry& key,
                                        std::string_view value_name);
  static bool IsRelevantProgram(const SoftwareInfo& program);

  // Change detection.
  std::vector<SoftwareChange> DetectChanges(const std::vector<SoftwareInfo>& current,
                                            const std::vector<SoftwareInfo>& previous) const;
  static std::string GenerateChangeId();
  void SaveFirstRunBaseline();

  // Impact.
  void CaptureBaselinePerformance();
  void StartImpactWorker(double baseline, std::vector<SoftwareChange> changes);
  void AnalyzePerformanceDegradation(double baseline,
                                     const std::vector<SoftwareChange>& changes);

  const kestrune::platform::Clock& clock_;
  const std::shared_ptr<const kestrune::platform::InstalledSoftwareSource> source_;
  const std::function<std::optional<double>()> memory_load_;
  const std::function<void(const Kestrune::CHE::ProposedEvent&)> propose_;

  bool monitoring_enabled_ = false;
  bool initialized_ = false;
  std::int64_t last_check_ = 0;  // 100-ns wall ticks; 0 until Initialize finished
  const std::int64_t check_interval_ms_ = kCheckIntervalMs;
  SystemMonitorThreadSafe* const db_wrapper_;
  std::vector<SoftwareInfo> known_programs_;
  std::mutex known_programs_mutex_;
  double baseline_memory_load_ = 0.0;
  // Whether the machine's root opened in the latest scan: a package
  // database that cannot be read must not look like every package gone.
  bool machine_root_opened_ = false;

  // Set by the destructor to end the impact workers' waits.
  kestrune::platform::ManualResetEvent cancel_;
  std::vector<ImpactWorker> workers_;
};

}  // namespace Kestrune::SystemMonitoring
