#pragma once

#include "Core/hardware-monitoring/process-monitoring/process_info.h"
// The monitor whose rows these checks judge; including this header is
// enough to use ProcessMonitor.
#include "Core/hardware-monitoring/process-monitoring/process_monitor_base.h"

namespace kestrune::hardware {

// The background stage of the trust verdict. Files are not checked yet: the
// worker runs no thread, holds no verdicts, and every row keeps the verdict
// the screening presets.
//
// Threading: Stop may be called from any thread; it does nothing yet.
class SecurityAnalysisWorker {
 public:
  SecurityAnalysisWorker() = default;
  SecurityAnalysisWorker(const SecurityAnalysisWorker&) = delete;
  SecurityAnalysisWorker& operator=(const SecurityAnalysisWorker&) = delete;

  void Stop();
};

// The fast trust screening of one row, run for every row on every rebuild.
// It may set trust_verdict and trust_reason; `worker` may be null. No rule is
// applied yet, so the preset verdict stays.
void AnalyzeProcessPath(ProcessInfo& row, SecurityAnalysisWorker* worker);

}  // namespace kestrune::hardware
