#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "Core/che/che_engine.h"

// Pure helpers of the engine's per-sample pipeline: the record check, the
// key cleaner, the seasonal key, the network's input and its error.
//
// Threading: free functions over their arguments; safe from any thread.

namespace Kestrune::CHE {

// Key parts are cut to this many bytes.
inline constexpr std::size_t kMaxKeyPartLength = 256;

// Whether a record may be processed: a finite value within its metric's
// range and three texts of 1..100 printable bytes. A text with a byte
// outside TAB, LF, CR and 32..126 writes "[CHE] Corrupted string detected in
// telemetry data" on standard error.
bool ValidateTelemetryData(const CHEEngine::TelemetryData& data);

// `text` cut to `max_length` bytes, then stripped of bytes outside 32..126,
// with quotes, semicolons and backslashes made "_"; "unknown" when nothing
// is left.
std::string SanitizeKeyPart(std::string_view text, std::size_t max_length = kMaxKeyPartLength);

// "<name>_h<hour, two digits>_b<band>", at most 63 characters.
std::string MakeSeasonalKey(const std::string& name, int hour, int band);

// The growable network's 20 inputs for one record; `local_time` gives the
// hour (position 10) and the weekday (position 11).
std::vector<double> ExtractFeatureVector(const CHEEngine::TelemetryData& data,
                                         const std::tm& local_time);

// Root mean square of target - output over the shorter length; NaN when
// either is empty.
double CalculateReconstructionError(const std::vector<double>& output,
                                    const std::vector<double>& target);

}  // namespace Kestrune::CHE
