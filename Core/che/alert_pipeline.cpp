#include "Core/che/alert_pipeline.h"

namespace Kestrune::CHE {

PipelineResult AlertPipeline::Process(const AnomalyCandidate& /*candidate*/) {
  return PipelineResult{};
}

void AlertPipeline::SetDatabaseHandler(Database::DbOperationsHandler* db) {
  std::lock_guard lock(mutex_);
  db_ = db;
}

}  // namespace Kestrune::CHE
