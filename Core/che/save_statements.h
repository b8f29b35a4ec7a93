#pragma once

#include <cstdint>
#include <vector>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/pattern_memory.h"

namespace Kestrune::CHE {

// The statements of the save operations, built from their inputs alone.
// Every value is bound; the rows fit the engine tables as the database
// creates them.
//
// Threading: pure functions, callable from any thread.

// One "INSERT OR REPLACE" per temporal pattern (che_temporal_patterns,
// with its pattern_type from the time fields and its ranges as JSON), then
// one per activity pattern (che_activity_patterns).
std::vector<BoundStatement> BuildPatternStatements(
    const std::vector<TemporalPattern>& temporal, const std::vector<ActivityPattern>& activity);

// 'monthly', 'weekly', 'daily' or 'custom', by the first time field set.
const char* TemporalPatternType(const TemporalPattern& pattern);

// One "INSERT OR IGNORE" per record into che_anomaly_memory, keyed by the
// record's key and 100-ns time, so saving the same records again adds
// nothing.
std::vector<BoundStatement> BuildAnomalyStatements(
    const std::vector<CHEEngine::AnomalySaveRecord>& records);

// The che_baselines rows of the summary ('NORMAL' state); the GPU row only
// when its mean is above 0.
std::vector<BoundStatement> BuildBaselineStatements(const CHEEngine::BaselineSummary& summary,
                                                    std::int64_t now_seconds);

// One che_learning_metrics row of the engine's figures of this moment.
BoundStatement BuildLearningMetricsStatement(const CHEEngine::Statistics& statistics,
                                             const CHEEngine::SystemStatus& status,
                                             std::int64_t now_seconds);

}  // namespace Kestrune::CHE
