#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"

namespace kestrune::hardware {

void SecurityAnalysisWorker::Stop() {}

void AnalyzeProcessPath(ProcessInfo& /*row*/, SecurityAnalysisWorker* /*worker*/) {}

}  // namespace kestrune::hardware
