#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/nab-eval/data_set.h"

namespace kestrune::nab_eval {

// A detector under evaluation: it is fed the points of one series in order
// and answers a score from 0 to 100 for each. Every series gets a detector
// of its own.
//
// Threading: one thread drives a detector; different detectors are
// independent.
class Detector {
 public:
  virtual ~Detector() = default;

  // The score of the next point of the series, 0..100.
  virtual double ScoreNextPoint(const SeriesPoint& point) = 0;

  // Whether SaveModel has a trained model to write.
  virtual bool HasTrainedModel() const { return false; }
  // Writes the trained model to `path` (its folder exists). False when
  // there is none or the write failed.
  virtual bool SaveModel(const std::filesystem::path&) { return false; }
};

// The detectors the tool can evaluate, by their --detector names.
enum class DetectorKind { lstm, zscore };

std::optional<DetectorKind> ParseDetectorKind(std::string_view name);
std::string_view DetectorName(DetectorKind kind);

// What a detector may know of its series before the first point: its name,
// its probationary period and the values in it.
struct SeriesSetup {
  std::string file;
  std::uint64_t seed = 0;
  std::size_t probation_points = 0;
  // Smallest and largest value of the probationary period (of the first
  // point when the period is empty; both 0 for an empty series).
  double probation_min = 0.0;
  double probation_max = 0.0;
};

SeriesSetup MakeSeriesSetup(const Series& series, std::uint64_t seed);

// A fresh detector of the kind for one series.
std::unique_ptr<Detector> MakeDetector(DetectorKind kind, const SeriesSetup& setup);

}  // namespace kestrune::nab_eval
