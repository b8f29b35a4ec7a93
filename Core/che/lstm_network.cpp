#include "Core/che/lstm_network.h"

namespace Kestrune::CHE {

LSTMNetwork::~LSTMNetwork() { StopTraining(); }

void LSTMNetwork::Initialize(const LSTMConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

bool LSTMNetwork::LoadModel(const std::string& /*path*/) { return false; }
bool LSTMNetwork::SaveModel(const std::string& /*path*/) { return false; }
void LSTMNetwork::AddSample(const StateMetrics& /*metrics*/) {}
double LSTMNetwork::GetAnomalyScore(const StateMetrics& /*metrics*/) { return 0.0; }
double LSTMNetwork::GetModelAccuracy() const { return 0.0; }
std::int32_t LSTMNetwork::GetProcessedSamples() const { return 0; }
std::int32_t LSTMNetwork::GetBatchesProcessed() const { return 0; }
bool LSTMNetwork::HasTrainedModel() const { return false; }
bool LSTMNetwork::IsTraining() const { return false; }
void LSTMNetwork::StartTraining() {}
void LSTMNetwork::StopTraining() {}

}  // namespace Kestrune::CHE
