#include "Core/che/pattern_memory.h"

namespace Kestrune::CHE {

void PatternMemory::LearnFromMetrics(const StateMetrics& /*metrics*/, std::int32_t /*state*/) {}

void PatternMemory::UpdatePatterns(const StateMetrics& /*metrics*/, std::int64_t /*now_ticks*/) {}

std::vector<TemporalPattern> PatternMemory::GetTemporalPatterns() const {
  std::lock_guard lock(mutex_);
  return temporal_patterns_;
}

std::vector<ActivityPattern> PatternMemory::GetActivityPatterns() const {
  std::lock_guard lock(mutex_);
  return activity_patterns_;
}

std::int32_t PatternMemory::GetTotalPatternCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int32_t>(temporal_patterns_.size() + activity_patterns_.size());
}

}  // namespace Kestrune::CHE
