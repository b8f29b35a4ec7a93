#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::CHE {

// An event proposed to the decision manager by the engine or the software
// monitor. The default constructor stamps the current wall-clock time in
// 100-ns ticks since 1970 (read directly: this is a plain value type that
// takes no clock).
//
// Threading: a value; copy it freely, one writer at a time.
struct ProposedEvent {
  ProposedEvent();

  std::string kind;
  std::string component;
  std::string component_id;
  std::string metric;
  std::string units;
  double value = 0.0;
  double reference = 0.0;
  double confidence = 0.0;  // 0..1
  std::int32_t severity = 0;
  std::string title;
  std::string message;
  std::vector<std::string> reasons;
  std::string source;
  std::int64_t timestamp = 0;  // 100-ns ticks since 1970
  std::int64_t ttl_s = 600;

  // component + ":" + component_id + ":" + metric.
  std::string Key() const;
};

}  // namespace Kestrune::CHE
