#pragma once

#include <string>
#include <vector>

namespace Kestrune::CHE {

// What the explanation texts of an early warning or alarm are built from:
// the measured component and metric, the value against its reference, the
// process most likely behind the load and the producer of the event.
//
// Threading: a value; the two builders below are pure and callable from any
// thread.
struct AlertExplanationInput {
  std::string component;
  std::string metric;
  std::string units;             // may be empty
  double value = 0.0;            // the measured value
  double reference = 0.0;        // the reference or threshold; 0 or less: none
  std::string cause_process;     // may be empty
  std::string source;            // may be empty
};

// The plain-language explanation of an alert from its input, the event's
// message and the record's reasons. In this form there is no explanation
// yet: the text is empty.
std::string BuildAlertExplanation(const AlertExplanationInput& input, const std::string& message,
                                  const std::vector<std::string>& reasons);

// The recommended action for an alert from its input and the record's
// reasons. In this form there is none yet: the text is empty.
std::string BuildRecommendedAction(const AlertExplanationInput& input,
                                   const std::vector<std::string>& reasons);

}  // namespace Kestrune::CHE
