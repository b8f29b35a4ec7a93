/*
 * Watches the installed-program list and turns differences between scans into SoftwareChange rows.
 * Construction fills any unset service (clock, package source, memory-load reader, proposal sink)
 * with a default. Initialize then scans once, saves the whole list as "install" rows when the
 * software_changes table is empty, and records a performance baseline. After StartMonitoring, each
 * CheckForChanges call that falls past the interval rescans, diffs against known_programs_ and
 * replaces that list. When it finds changes, it saves them asynchronously and starts an impact
 * worker; the destructor cancels and joins those workers.
 */
#include "Core/system-monitoring/software_monitor.h"

#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "Core/che/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/platform/trust/dpkg_installed_software_source.h"
#include "Core/platform/counters/meminfo.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"

namespace Kestrune::SystemMonitoring {
namespace {

// Wall ticks are 100 ns units, 10,000,000 per second, so dividing an elapsed tick count by 10,000
// gives milliseconds.
constexpr std::int64_t kMonitorTicksPerSecond = 10000000;

// Only null or empty members are replaced, so a caller can inject any subset and keep defaults for
// the rest; the default proposal sink discards SubmitProposal's result.
SoftwareMonitorServices WithDefaultServices(SoftwareMonitorServices services) {
  if (services.clock == nullptr) services.clock = &kestrune::platform::SystemClock();
  if (!services.source) {
    services.source = std::make_shared<kestrune::platform::DpkgInstalledSoftwareSource>();
  }
  if (!services.memory_load) {
    services.memory_load = [] { return kestrune::platform::ReadMemoryLoad(); };
  }
  if (!services.propose) {
    services.propose = [](const Kestrune::CHE::ProposedEvent& event) {
      (void)kestrune::service::GetCheEngine().SubmitProposal(event);
    };
  }
  return services;
}

// Every other service is left empty so that the delegated constructor supplies its default.
SoftwareMonitorServices MonitorServicesOnClock(const kestrune::platform::Clock& clock) {
  SoftwareMonitorServices services;
  services.clock = &clock;
  return services;
}

}  // namespace

SoftwareMonitor::SoftwareMonitor(SystemMonitorThreadSafe* writer,
                                 const kestrune::platform::Clock& clock)
    : SoftwareMonitor(writer, MonitorServicesOnClock(clock)) {}

SoftwareMonitor::SoftwareMonitor(SystemMonitorThreadSafe* writer, SoftwareMonitorServices services)
    : SoftwareMonitor(writer, WithDefaultServices(std::move(services)), 0) {}

// The unused int tag separates this overload from the public one taking services by value;
// complete.clock must be non-null here, which WithDefaultServices ensures before the dereference.
SoftwareMonitor::SoftwareMonitor(SystemMonitorThreadSafe* writer,
                                 SoftwareMonitorServices&& complete, int /*filled*/)
    : clock_(*complete.clock),
      source_(std::move(complete.source)),
      memory_load_(std::move(complete.memory_load)),
      propose_(std::move(complete.propose)),
      db_wrapper_(writer) {
  Log(LogLevel::INFO, std::string("[SOFTWARE_MONITOR] Constructor called, db_wrapper=") +
                          (db_wrapper_ != nullptr ? "valid" : "NULL"));
}

SoftwareMonitor::~SoftwareMonitor() {
  // Clearing the flag first makes any later CheckForChanges call return nothing while the workers
  // are being joined.
  monitoring_enabled_ = false;
  // Workers still in their wait end without storing or proposing; one past
  // it finishes its rows and proposals first.
  cancel_.Set();
  for (ImpactWorker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void SoftwareMonitor::Log(LogLevel level, const std::string& text) {
  Logger::Instance().Log(LogCategory::sensors, level, text);
}

std::int64_t SoftwareMonitor::NowTicks() const {
  return kestrune::platform::ToWallTicks(clock_.WallNow());
}

void SoftwareMonitor::Initialize() {
  // Only a completed Initialize sets the flag; a run that throws leaves it false, so
  // StartMonitoring calls Initialize again.
  if (initialized_) {
    Log(LogLevel::INFO, "[SOFTWARE_MONITOR] Already initialized, skipping");
    return;
  }
  Log(LogLevel::INFO, "[SOFTWARE_MONITOR] Initialize() starting...");
  try {
    known_programs_ = ScanRegistry();
    const std::size_t count = known_programs_.size();
    Log(LogLevel::INFO,
        "[SOFTWARE_MONITOR] Initial scan found " + std::to_string(count) + " programs");

    // Stays false when there is no database wrapper, the scan is empty, or the count query fails
    // or throws, so a failed check never writes a baseline.
    bool first_run = false;
    if (db_wrapper_ != nullptr && count > 0) {
      try {
        Database::DbOperationsHandler* database = db_wrapper_->database();
        int existing = 0;
        Database::DbResult result;
        if (database != nullptr) {
          result = database->QuerySingleInt("SELECT COUNT(*) FROM software_changes", existing);
        } else {
          // The facade's own answer while no database is open.
          result.message = "Database not initialized";
        }
        if (result.success) {
          first_run = existing == 0;
          Log(LogLevel::INFO, "[SOFTWARE_MONITOR] Database check: " + std::to_string(existing) +
                                  " existing records. First run: " + (first_run ? "YES" : "NO"));
        } else {
          Log(LogLevel::ERROR, "[SOFTWARE_MONITOR] Failed to query database: " + result.message);
        }
      } catch (const std::exception& error) {
        Log(LogLevel::ERROR, std::string("[SOFTWARE_MONITOR] Error checking database: ") +
                                 error.what());
      }
    }

    if (first_run) {
      SaveFirstRunBaseline();
    } else if (db_wrapper_ != nullptr && count > 0) {
      Log(LogLevel::INFO, "[SOFTWARE_MONITOR] Not first run - skipping baseline save. Found " +
                              std::to_string(count) + " programs. Monitoring for changes...");
    }
    if (db_wrapper_ == nullptr && count > 0) {
      Log(LogLevel::INFO, "[SOFTWARE_MONITOR] Initial scan complete: " + std::to_string(count) +
                              " programs found. No database wrapper available.");
    }

    // A baseline failure is logged but does not stop initialization from completing.
    try {
      CaptureBaselinePerformance();
    } catch (const std::exception& error) {
      Log(LogLevel::ERROR, std::string("[SOFTWARE_MONITOR] ERROR capturing baseline: ") +
                               error.what());
    } catch (...) {
      Log(LogLevel::ERROR, "[SOFTWARE_MONITOR] UNKNOWN ERROR capturing baseline");
    }
    // Starting the interval here makes the first CheckForChanges wait a full interval after set-up
    // instead of rescanning at once.
    last_check_ = NowTicks();
    initialized_ = true;
    Log(LogLevel::INFO, "[SOFTWARE_MONITOR] Initialization complete!");
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR, std::string("[SOFTWARE_MONITOR] FATAL ERROR in Initialize(): ") +
                             error.what());
    initialized_ = false;
  } catch (...) {
    Log(LogLevel::ERROR, "[SOFTWARE_MONITOR] FATAL UNKNOWN ERROR in Initialize()");
    initialized_ = false;
  }
}

void SoftwareMonitor::SaveFirstRunBaseline() {
  try {
    Log(LogLevel::INFO, "[SOFTWARE_MONITOR] First run detected - saving initial baseline");
    // Every baseline row shares this one timestamp, and version_before and uninstall_string stay
    // empty. This runs only with db_wrapper_ non-null, because first_run can only be true when it
    // is.
    const std::int64_t seconds = NowTicks() / kMonitorTicksPerSecond;
    std::vector<SoftwareChange> baseline;
    baseline.reserve(known_programs_.size());
    for (const SoftwareInfo& program : known_programs_) {
      SoftwareChange change;
      change.change_id = GenerateChangeId();
      change.timestamp = seconds;
      change.change_type = "install";
      change.software_name = program.name;
      change.version_after = program.version;
      change.publisher = program.publisher;
      change.size_bytes = program.size_bytes;
      change.registry_key = program.registry_key;
      change.install_location = program.install_location;
      baseline.push_back(std::move(change));
    }
    db_wrapper_->SaveSoftwareChangesAsync(baseline);
    Log(LogLevel::INFO,
        "[SOFTWARE_MONITOR] Baseline saved: " + std::to_string(baseline.size()) + " programs");
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR, std::string("[SOFTWARE_MONITOR] ERROR saving baseline: ") + error.what());
  } catch (...) {
    Log(LogLevel::ERROR, "[SOFTWARE_MONITOR] UNKNOWN ERROR saving baseline");
  }
}

void SoftwareMonitor::StartMonitoring() {
  if (!initialized_) Initialize();
  monitoring_enabled_ = true;
}

std::vector<SoftwareChange> SoftwareMonitor::CheckForChanges() {
  if (!monitoring_enabled_) {
    Log(LogLevel::INFO, "[SOFTWARE_MONITOR] CheckForChanges called but monitoring is disabled");
    return {};
  }
  const std::int64_t now = NowTicks();
  // Example: with check_interval_ms_ at 5000, 49,990,000 elapsed ticks give 4999 ms and return
  // nothing, while 50,000,000 ticks give 5000 ms and scan.
  if ((now - last_check_) / 10000 < check_interval_ms_) return {};

  std::vector<SoftwareChange> changes;
  try {
    Log(LogLevel::INFO, "[SOFTWARE_MONITOR] Scanning registry for changes...");
    std::vector<SoftwareInfo> current = ScanRegistry();
    // An unreadable package database would otherwise report every package
    // as uninstalled, and every one as installed again on the next read.
    if (!machine_root_opened_) throw std::runtime_error("installed-software database unavailable");
    Log(LogLevel::INFO,
        "[SOFTWARE_MONITOR] Current scan found " + std::to_string(current.size()) + " programs");

    Log(LogLevel::INFO, "[SOFTWARE_MONITOR] Detecting changes...");
    changes = DetectChanges(current, known_programs_);
    Log(LogLevel::INFO,
        "[SOFTWARE_MONITOR] Detected " + std::to_string(changes.size()) + " changes");

    {
      std::lock_guard<std::mutex> lock(known_programs_mutex_);
      known_programs_ = std::move(current);
    }
    last_check_ = now;
    // The performance baseline is refreshed only after a check that found nothing, so the impact
    // worker started below compares against the load recorded before these changes.
    if (changes.empty()) {
      CaptureBaselinePerformance();
      return changes;
    }
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR, std::string("[SOFTWARE_MONITOR] ERROR in CheckForChanges(): ") +
                             error.what());
    return {};
  } catch (...) {
    Log(LogLevel::ERROR, "[SOFTWARE_MONITOR] UNKNOWN ERROR in CheckForChanges()");
    return {};
  }

  try {
    if (db_wrapper_ != nullptr) {
      Log(LogLevel::INFO, "[SOFTWARE_MONITOR] Saving changes to database...");
      // If the save throws, the catch below logs it and no impact worker starts, but the detected
      // changes are still returned.
      db_wrapper_->SaveSoftwareChangesAsync(changes);
      Log(LogLevel::INFO, "[SOFTWARE_MONITOR] Changes saved successfully");
    } else {
      Log(LogLevel::ERROR, "[SOFTWARE_MONITOR] WARNING: db_wrapper_ is NULL, cannot save changes");
    }
    StartImpactWorker(baseline_memory_load_, changes);
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR, std::string("[SOFTWARE_MONITOR] ERROR saving changes: ") + error.what());
  } catch (...) {
    Log(LogLevel::ERROR, "[SOFTWARE_MONITOR] UNKNOWN ERROR saving changes");
  }
  return changes;
}

void SoftwareMonitor::StopMonitoring() { monitoring_enabled_ = false; }

std::vector<SoftwareChange> SoftwareMonitor::DetectChanges(
    const std::vector<SoftwareInfo>& current, const std::vector<SoftwareInfo>& previous) const {
  // All changes of one call share this seconds timestamp. Example: previous {A 1.0, B 2.0} and
  // current {A 1.1, C 3.0} give an update of A from 1.0 to 1.1, an install of C and an uninstall
  // of B. Installs and updates come before uninstalls; within each group the order follows the
  // unordered_map.
  const std::int64_t seconds = NowTicks() / kMonitorTicksPerSecond;
  // The last record of a name wins: with sorted lists, the version that
  // sorts last in byte order.
  const auto by_name = [](const std::vector<SoftwareInfo>& programs) {
    std::unordered_map<std::string, SoftwareInfo> map;
    for (const SoftwareInfo& program : programs) map[program.name] = program;
    return map;
  };
  const auto current_map = by_name(current);
  const auto previous_map = by_name(previous);

  std::vector<SoftwareChange> changes;
  const auto from_program = [seconds](const SoftwareInfo& program, const char* type) {
    SoftwareChange change;
    change.change_id = GenerateChangeId();
    change.timestamp = seconds;
    change.change_type = type;
    change.software_name = program.name;
    change.publisher = program.publisher;
    change.size_bytes = program.size_bytes;
    change.registry_key = program.registry_key;
    return change;
  };
  for (const auto& [name, program] : current_map) {
    const auto before = previous_map.find(name);
    // A name present in both lists with an equal version string produces no row; any other version
    // difference counts as an update.
    if (before != previous_map.end() && before->second.version == program.version) continue;
    SoftwareChange change =
        from_program(program, before == previous_map.end() ? "install" : "update");
    if (before != previous_map.end()) change.version_before = before->second.version;
    change.version_after = program.version;
    change.install_location = program.install_location;
    change.uninstall_string = program.uninstall_string;
    changes.push_back(std::move(change));
  }
  // Uninstall rows carry only the old version, with no install location or uninstall command.
  for (const auto& [name, program] : previous_map) {
    if (current_map.contains(name)) continue;
    SoftwareChange change = from_program(program, "uninstall");
    change.version_before = program.version;
    changes.push_back(std::move(change));
  }
  return changes;
}

std::string SoftwareMonitor::GenerateChangeId() {
  // One generator for the process, seeded once; monitors of several
  // threads (tests build many) share it under the lock.
  static std::mutex generator_mutex;
  static std::mt19937 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  // The distribution is local to each call, so only the shared generator needs the lock; each of
  // the 32 characters is one independent draw from 0 to 15.
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id(32, '0');
  std::lock_guard<std::mutex> lock(generator_mutex);
  for (char& c : id) c = kDigits[digit(generator)];
  return id;
}

}  // namespace Kestrune::SystemMonitoring
