#pragma once

#include <string>
#include <vector>

namespace kestrune::hardware {

// One reading of the companion sensor program. `value` is passed through as
// the companion sent it, in the unit of its `type` ("Temperature" °C,
// "Load" %, "Clock" MHz, "Voltage" V, "Power" W, "Fan" RPM, ...). The pipe
// carries no minimum or maximum, so `min` and `max` stay 0.0 in every
// record the client builds.
struct LHMSensorData {
  std::string name;
  std::string identifier;  // opaque; stored, never interpreted
  std::string hardware;
  std::string type;
  double value = 0.0;
  double min = 0.0;
  double max = 0.0;
};

// The readings of one exchange, one list per reply section, each in the
// order the companion listed them.
struct AllSensorData {
  std::vector<LHMSensorData> cpu;
  std::vector<LHMSensorData> gpu;
  std::vector<LHMSensorData> memory;
  std::vector<LHMSensorData> storage;
  std::vector<LHMSensorData> motherboard;
  std::vector<LHMSensorData> battery;
};

}  // namespace kestrune::hardware
