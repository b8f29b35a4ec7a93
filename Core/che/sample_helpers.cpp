/*
 * Checks, cleans and converts single telemetry records. ValidateTelemetryData gates a record;
 * ExtractFeatureVector turns it and its local time into the growable network's 20 inputs, and
 * CalculateReconstructionError measures the network's output against its target. SanitizeKeyPart
 * and MakeSeasonalKey build text keys. Nothing is kept between calls.
 */
#include "Core/che/sample_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

namespace Kestrune::CHE {

namespace {

// Positions 12 to 19 are never set and stay 0.
constexpr std::size_t kFeatureCount = 20;
// Texts of a record hold 1..100 bytes.
constexpr std::size_t kMaxRecordTextLength = 100;

bool IsAllowedTextByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126);
}

bool InRange(double value, double low, double high) { return value >= low && value <= high; }

double ClampToRange(double value, double low, double high) { return std::min(std::max(value, low), high); }

}  // namespace

bool ValidateTelemetryData(const CHEEngine::TelemetryData& data) {
  const double v = data.value;
  // NaN fails here; the fabs limits below would let it through, as every comparison with NaN is
  // false.
  if (!std::isfinite(v)) return false;

  const std::string& metric = data.metric_name;
  if (metric == "available_bytes" || metric == "used_bytes" || metric == "total_bytes" ||
      metric == "frequency_hz" || metric == "clock_speed") {
    if (std::fabs(v) > 1e15) return false;
  } else if (metric == "utilization_percent" || metric == "load_percent") {
    if (!InRange(v, -10.0, 110.0)) return false;
  } else if (metric == "temperature") {
    if (!InRange(v, -50.0, 150.0)) return false;
  } else if (std::fabs(v) > 1e12) {
    return false;
  }

  // Lengths of all three texts are checked first, so an empty or over-long text fails without the
  // error message.
  for (const std::string* text : {&data.component_type, &data.component_id, &data.metric_name}) {
    if (text->empty() || text->size() > kMaxRecordTextLength) return false;
  }
  for (const std::string* text : {&data.component_type, &data.component_id, &data.metric_name}) {
    for (const char c : *text) {
      if (!IsAllowedTextByte(static_cast<unsigned char>(c))) {
        std::cerr << "[CHE] Corrupted string detected in telemetry data" << std::endl;
        return false;
      }
    }
  }

  // Narrows the earlier window: a utilization_percent of 105 fails while a load_percent of 105
  // passes.
  if (metric == "utilization_percent" && !InRange(v, 0.0, 100.0)) return false;
  return true;
}

std::string SanitizeKeyPart(std::string_view text, std::size_t max_length) {
  // The cut comes before the filter, so "a;b\n" gives "a_b", shorter than the limit.
  const std::string_view cut = text.substr(0, std::min(text.size(), max_length));
  std::string result;
  result.reserve(cut.size());
  for (const char c : cut) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte > 126) continue;
    result.push_back(c == '"' || c == '\'' || c == ';' || c == '\\' ? '_' : c);
  }
  if (result.empty()) return "unknown";
  return result;
}

std::string MakeSeasonalKey(const std::string& name, int hour, int band) {
  char buffer[64];
  // snprintf cuts at 63 characters, dropping the suffix for long names; "cpu", 7, 2 gives
  // "cpu_h07_b2".
  std::snprintf(buffer, sizeof(buffer), "%s_h%02d_b%d", name.c_str(), hour, band);
  return buffer;
}

std::vector<double> ExtractFeatureVector(const CHEEngine::TelemetryData& data,
                                         const std::tm& local_time) {
  std::vector<double> features(kFeatureCount, 0.0);
  const std::string& metric = data.metric_name;
  const std::string& type = data.component_type;
  const double v = data.value;

  if (metric == "utilization_percent" || metric == "load_percent") {
    features[0] = ClampToRange(v, 0.0, 100.0) / 100.0;
  } else if (metric == "temperature") {
    // A temperature of 60 gives 0.5; 130 is clamped first and gives 1.
    features[0] = ClampToRange(v, 0.0, 120.0) / 120.0;
  } else if (metric == "read_rate" || metric == "write_rate" || metric == "read_speed" ||
             metric == "write_speed") {
    features[0] = ClampToRange(v, 0.0, 10000.0) / 10000.0;
  } else if (metric == "available_mb" || metric == "used_mb") {
    features[0] = ClampToRange(v, 0.0, 131072.0) / 131072.0;
  } else {
    // v/1000 is clamped to ±1, so 500 gives 0.5 and anything from 1000 to 1e6 saturates at 1;
    // beyond 1e6 a signed log10 scale applies, 5e6 giving about 0.67.
    double scaled = v / 1000.0;
    if (std::fabs(v) > 1e6) scaled = std::copysign(std::log10(std::fabs(v) + 1.0) / 10.0, v);
    features[0] = ClampToRange(scaled, -1.0, 1.0);
  }

  features[1] = type == "CPU" ? 1.0 : 0.0;
  features[2] = type == "GPU" ? 1.0 : 0.0;
  features[3] = type == "Memory" ? 1.0 : 0.0;
  features[4] = type == "Disk" ? 1.0 : 0.0;
  features[5] = type == "Network" ? 1.0 : 0.0;
  features[6] = metric == "utilization_percent" ? 1.0 : 0.0;
  features[7] = metric == "temperature" ? 1.0 : 0.0;
  features[8] = metric == "read_rate" ? 1.0 : 0.0;
  features[9] = metric == "write_rate" ? 1.0 : 0.0;
  // tm_hour 18 gives 0.75, tm_wday 3 about 0.43.
  features[10] = static_cast<double>(local_time.tm_hour) / 24.0;
  features[11] = static_cast<double>(local_time.tm_wday) / 7.0;

  for (double& feature : features) {
    if (!std::isfinite(feature)) feature = 0.0;
    feature = ClampToRange(feature, -1.0, 1.0);
  }
  return features;
}

double CalculateReconstructionError(const std::vector<double>& output,
                                    const std::vector<double>& target) {
  const std::size_t n = std::min(output.size(), target.size());
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Output {1,2} and target {1,4}: squares 0 and 4, mean 2, result about 1.414; extra values of
    // the longer vector are ignored.
    const double d = target[i] - output[i];
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace Kestrune::CHE
