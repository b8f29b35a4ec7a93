#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Kestrune::CHE {

// The four figures of a learned baseline as the engine stores them in
// che_learned_baselines.cpu_range_json:
// {"mean":2.5,"std":0.001,"min":1.79769e+308,"max":-1.79769e+308}
struct LearnedBaselineFigures {
  double mean = 0.0;
  double std_dev = 0.0;
  double min = 0.0;
  double max = 0.0;
};

// One number of the engine's stored JSON texts: six significant digits
// ("2.5", "0.001", "1.79769e+308"), a value that is not finite as 0.
std::string FormatJsonNumber(double value);

// The stored text: no spaces, six significant digits, a figure that is not
// finite written as 0.
std::string FormatLearnedBaselineJson(const LearnedBaselineFigures& figures);

// Reads the stored text back. A key that is missing reads 0. Nothing when a
// key is followed by no number, by NaN or infinity, or by a number out of a
// double's range:
// the row cannot be trusted. Reads numbers in the C locale whatever the
// process's locale is.
//
// Threading: both functions are pure and may be called from any thread.
std::optional<LearnedBaselineFigures> ParseLearnedBaselineJson(std::string_view json);

}  // namespace Kestrune::CHE
