#pragma once

#include <string>
#include <vector>

namespace kestrune::lhm_standin {

// How much a reading matters when a section must shrink to its size cap.
// Higher values are dropped first.
enum class Importance : int {
  kEssential = 0,         // loads, the package temperature, memory, ...
  kClock = 1,
  kCoreTemperature = 2,
  kOptional = 3,
};

// One reading as the companion reports it. `value` is in the unit of its
// type (see reply_format.h); `hardware_index` numbers the hardware items of
// a section (disks, batteries) for the identifier.
struct Reading {
  std::string name;
  std::string hardware;
  std::string type;
  double value = 0.0;
  int hardware_index = 0;
  Importance importance = Importance::kEssential;
};

// The readings of one section, or the marker that a rate is not known yet.
struct Section {
  bool initializing = false;
  std::vector<Reading> readings;
};

}  // namespace kestrune::lhm_standin
