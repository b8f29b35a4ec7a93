#pragma once

#include <string>
#include <vector>

namespace Kestrune::CHE {

// What the explanation texts of an early warning or alarm are built from:
// the measured component and metric, the value against its reference, the
// process most likely behind the load and the producer of the event.
//
// Threading: a value. The functions below are pure: they read their
// arguments and the built-in advice table (advice_patterns.h), keep no
// state, take no lock and are callable from any thread.
struct AlertExplanationInput {
  std::string component;
  std::string metric;
  std::string units;             // may be empty
  double value = 0.0;            // the measured value
  double reference = 0.0;        // the reference or threshold; 0 or less: none
  std::string cause_process;     // may be empty
  std::string source;            // may be empty
};

// The language of a "Possible solution" line.
enum class ExplanationLanguage : int { kEnglish = 0, kGreek = 1 };

// The plain-language explanation stored as an alert's description: six
// lines, the effect, cause and solution in English and then in Greek,
// joined by "\n" without a final one; a non-empty `message` follows after
// one more "\n". `reasons` are the record's evidence.
std::string BuildAlertExplanation(const AlertExplanationInput& input, const std::string& message,
                                  const std::vector<std::string>& reasons);

// The built-in recommended action, used when no cloud advice came:
// "EN: " + the English solution line + "\n" + "EL: " + the Greek one.
std::string BuildRecommendedAction(const AlertExplanationInput& input,
                                   const std::vector<std::string>& reasons);

// One "Possible solution" line: the advice table's row for the situation
// when one fits, otherwise the generic line of the first of CPU, memory,
// GPU and disk that the component or metric names, then the line for any
// other component but a network, then the network line.
std::string SuggestSolution(const AlertExplanationInput& input,
                            const std::vector<std::string>& reasons,
                            ExplanationLanguage language);

// "Effect: <component> <metric> is <value>[ <units>][ (threshold ~<reference>[ <units>])]."
// with both numbers to two decimals; the threshold only for a reference
// above 0. DescribeEffectEl is the same line in Greek.
std::string DescribeEffect(const AlertExplanationInput& input);
std::string DescribeEffectEl(const AlertExplanationInput& input);

// The cause line: the busiest process, else the event's source, else
// "under investigation". The two lines differ on purpose: the English one
// never names one of the service's own executables as the cause and falls
// back to the source instead, while the Greek one names whatever process
// it is given.
std::string DescribeCause(const AlertExplanationInput& input);
std::string DescribeCauseEl(const AlertExplanationInput& input);

}  // namespace Kestrune::CHE
