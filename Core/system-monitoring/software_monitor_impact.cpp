// How far the memory load rose in the ten minutes after a batch of
// software changes. CPU and disk figures are not measured and stay 0.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Core/platform/base/host_thread.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"

namespace Kestrune::SystemMonitoring {
namespace {

// Figures one worker measures and shares among all its changes.
struct ImpactFigures {
  double memory_impact = 0.0;
  double performance_index = 100.0;
  double drop = 0.0;
};

ImpactFigures ComputeImpactFigures(double baseline, std::optional<double> load) {
  ImpactFigures figures;
  // An unreadable load counts as no rise, as a baseline never captured does.
  if (baseline > 0.0 && load) figures.memory_impact = std::max(0.0, *load - baseline);
  figures.performance_index = std::max(0.0, 100.0 - std::min(figures.memory_impact, 50.0));
  figures.drop = 100.0 - figures.performance_index;
  return figures;
}

std::int32_t ImpactSeverity(double drop) {
  if (drop >= 30.0) return 2;
  if (drop >= 15.0) return 1;
  return 0;
}

}  // namespace

void SoftwareMonitor::CaptureBaselinePerformance() {
  // Without a reading the previous baseline stays.
  if (const std::optional<double> load = memory_load_()) baseline_memory_load_ = *load;
}

void SoftwareMonitor::StartImpactWorker(double baseline, std::vector<SoftwareChange> changes) {
  // Workers that have finished are joined here, so the list holds only the
  // ones that may still run.
  std::erase_if(workers_, [](ImpactWorker& worker) {
    if (!worker.finished->load()) return false;
    worker.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread = kestrune::platform::StartHostThread(
      [this, baseline, changes = std::move(changes), finished] {
        AnalyzePerformanceDegradation(baseline, changes);
        finished->store(true);
      });
  workers_.push_back(ImpactWorker{std::move(thread), std::move(finished)});
}

void SoftwareMonitor::AnalyzePerformanceDegradation(
    double baseline, const std::vector<SoftwareChange>& changes) {
  try {
    // Set only by the destructor: a cancelled worker stores and proposes
    // nothing.
    if (cancel_.WaitFor(kImpactDelay, clock_)) return;

    const ImpactFigures figures = ComputeImpactFigures(baseline, memory_load_());
    const std::int32_t severity = ImpactSeverity(figures.drop);
    for (const SoftwareChange& change : changes) {
      if (db_wrapper_ != nullptr) {
        db_wrapper_->SavePerformanceDegradationAsync(change.change_id, 0.0, figures.memory_impact,
                                                     0.0, figures.performance_index);
      }
      try {
        Kestrune::CHE::ProposedEvent event;
        event.kind = "degradation";
        event.component = "System";
        event.component_id = change.software_name;
        event.metric = "perf_index_drop";
        event.units = "%";
        event.value = figures.drop;
        event.reference = 15.0;
        event.confidence = 0.7;
        event.severity = severity;
        event.title = "Performance drop after installing " + change.software_name;
        event.message = "Memory impact: +" +
                        std::to_string(static_cast<std::int64_t>(figures.memory_impact)) + "%.";
        if (!change.install_location.empty()) {
          event.message += " Install path: " + change.install_location;
        }
        event.reasons = {"software_install", change.change_id};
        event.source = "SoftwareMonitor";
        event.timestamp = NowTicks();
        event.ttl_s = 86400;
        if (event.severity > 0) propose_(event);
      } catch (const std::exception& error) {
        Log(LogLevel::ERROR, std::string("[SOFTWARE_MONITOR] Failed to submit CHE proposal: ") +
                                 error.what());
      } catch (...) {
        Log(LogLevel::ERROR, "[SOFTWARE_MONITOR] Unknown error submitting CHE proposal");
      }
    }
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR, std::string("[SOFTWARE_MONITOR] Impact worker error: ") + error.what());
  } catch (...) {
    Log(LogLevel::ERROR, "[SOFTWARE_MONITOR] Impact worker unknown error");
  }
}

}  // namespace Kestrune::SystemMonitoring
