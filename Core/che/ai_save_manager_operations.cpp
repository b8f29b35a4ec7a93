#include "Core/che/ai_save_manager.h"

// The save operations. Until the engine's state has its rows and the models
// can write their files, each one fails and says so in last_error_; the
// manager then re-queues the request as it would after any failure.

namespace Kestrune::CHE {

bool AISaveManager::SaveAIModels() {
  last_error_ = "SaveAIModels is not available yet";
  return false;
}

bool AISaveManager::SavePatterns() {
  last_error_ = "SavePatterns is not available yet";
  return false;
}

bool AISaveManager::SaveBehavioralSignatures() {
  last_error_ = "SaveBehavioralSignatures is not available yet";
  return false;
}

bool AISaveManager::SaveBaselines() {
  last_error_ = "SaveBaselines is not available yet";
  return false;
}

bool AISaveManager::SaveThresholds() {
  last_error_ = "SaveThresholds is not available yet";
  return false;
}

bool AISaveManager::SaveLearningMetrics() {
  last_error_ = "SaveLearningMetrics is not available yet";
  return false;
}

bool AISaveManager::SaveStateHistory() {
  last_error_ = "SaveStateHistory is not available yet";
  return false;
}

bool AISaveManager::SaveAnomalies() {
  last_error_ = "SaveAnomalies is not available yet";
  return false;
}

bool AISaveManager::SaveFullCheckpoint() {
  last_error_ = "SaveFullCheckpoint is not available yet";
  return false;
}

void AISaveManager::CheckpointWAL() {}

void AISaveManager::OptimizeDatabase() {}

}  // namespace Kestrune::CHE
