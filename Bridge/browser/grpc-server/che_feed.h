#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "telemetry.pb.h"

namespace kestrune::service {

// What the analysis engine is told about one telemetry snapshot: one
// per-process call for every listed process, in snapshot order, then the
// batch of named metrics.
struct CheFeed {
  struct ProcessCall {
    std::string name;
    std::string path;
    double cpu_percent = 0.0;
    double memory = 0.0;  // GB
    double disk_io = 0.0;
    double network_io = 0.0;
    double gpu_percent = 0.0;
  };
  std::vector<ProcessCall> processes;
  Kestrune::CHE::CHEEngine::TelemetryBatch batch;
};

// Converts `snapshot`; `steady_ns` stamps the batch.
//
// Threading: a pure function.
CheFeed BuildCheFeed(const kestrune::TelemetrySnapshot& snapshot, std::int64_t steady_ns);

// Whether the n-th hand-over to the engine is logged: the first ten, every
// tenth up to 100, then every fiftieth.
bool ShouldLogCheFeed(std::int64_t n);

}  // namespace kestrune::service
