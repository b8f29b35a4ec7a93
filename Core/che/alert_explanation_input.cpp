#include "Core/che/alert_explanation_input.h"

namespace Kestrune::CHE {

std::string BuildAlertExplanation(const AlertExplanationInput& /*input*/,
                                  const std::string& /*message*/,
                                  const std::vector<std::string>& /*reasons*/) {
  return {};
}

std::string BuildRecommendedAction(const AlertExplanationInput& /*input*/,
                                   const std::vector<std::string>& /*reasons*/) {
  return {};
}

}  // namespace Kestrune::CHE
