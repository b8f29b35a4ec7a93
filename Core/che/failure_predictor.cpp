#include "Core/che/failure_predictor.h"

namespace Kestrune::CHE {

FailurePrediction FailurePredictor::PredictDiskFailure(const SMARTData& data,
                                                       const std::string& drive) {
  FailurePrediction prediction;
  prediction.component_id =
      data.drive_model.empty() ? drive : drive + " (" + data.drive_model + ")";
  return prediction;
}

FailurePrediction FailurePredictor::PredictFailure(const StateMetrics& /*metrics*/,
                                                   const std::string& /*component*/) {
  return FailurePrediction{};
}

}  // namespace Kestrune::CHE
