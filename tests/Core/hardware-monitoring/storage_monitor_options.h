#pragma once

#include <memory>
#include <stop_token>

#include "Core/hardware-monitoring/hardware_monitor_options.h"
#include "Core/hardware-monitoring/storage_state.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/files/host_root.h"

namespace kestrune::hardware::testing {

// Options for a monitor that only builds storage: the fixture tree, the
// test's clock and storage state, no samplers and no companion.
inline HardwareMonitorOptions StorageOnlyOptions(const platform::HostRoot& root, const platform::Clock& clock,
                                                 StorageState& state) {
  HardwareMonitorOptions options;
  options.host_root = root;
  options.clock = &clock;
  options.create_samplers = false;
  options.create_lhm_wrapper = [](std::stop_token) { return std::unique_ptr<ILHMWrapper>(); };
  options.storage_state = &state;
  return options;
}

}  // namespace kestrune::hardware::testing
