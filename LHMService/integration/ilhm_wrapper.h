#pragma once

#include <vector>

#include "LHMService/integration/lhm_sensor_data.h"

namespace kestrune::hardware {

// The client of the companion sensor program as the hardware monitor sees
// it. The only production implementation is LHMServiceWrapper; tests use
// fakes.
//
// Threading: implementations need no lock of their own. The owner calls
// Initialize once and lets it return before anything else but Shutdown and
// destruction; runs GetAllSensors, Refresh, the getters and IsConnected on
// one thread at a time; and never overlaps Shutdown or destruction with
// another call.
class ILHMWrapper {
 public:
  virtual ~ILHMWrapper() = default;

  // Starts the companion program and connects to it; true when connected.
  virtual bool Initialize() = 0;
  // Stops the companion program and closes everything; any state, any
  // number of times.
  virtual void Shutdown() = 0;
  // Cheap preparation before an exchange; never touches the pipe.
  virtual void Refresh() = 0;
  // One request-and-reply exchange; six fresh lists, or six empty lists
  // when the exchange failed.
  virtual AllSensorData GetAllSensors() const = 0;
  // Copies of the lists of the last exchange that read a reply.
  virtual std::vector<LHMSensorData> GetCpuSensors() = 0;
  virtual std::vector<LHMSensorData> GetGpuSensors() = 0;
  virtual std::vector<LHMSensorData> GetMemorySensors() = 0;
  virtual std::vector<LHMSensorData> GetStorageSensors() = 0;
  virtual std::vector<LHMSensorData> GetMotherboardSensors() = 0;
  // True while a connection to the companion is open and usable; false
  // once an exchange found it broken, disconnected or hung.
  virtual bool IsConnected() const = 0;
};

}  // namespace kestrune::hardware
