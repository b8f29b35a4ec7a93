#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "tests/Core/hardware-monitoring/fake_lhm_wrapper.h"

namespace kestrune::hardware::testing {

// A monitor built with `options` whose companion answers `state.reply`,
// after its client is ready and one sensor cycle ran. `state` must outlive
// the monitor.
inline std::unique_ptr<HardwareMonitor> StartMonitorWithCompanion(HardwareMonitorOptions options,
                                                                  FakeLHMState& state) {
  options.create_lhm_wrapper = [&state](std::stop_token token) {
    return std::make_unique<FakeLHMWrapper>(state, std::move(token));
  };
  auto monitor = std::make_unique<HardwareMonitor>(std::move(options));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!monitor->GetLHMStatus().ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(monitor->GetLHMStatus().ready);
  monitor->StartSensorCycle();
  return monitor;
}

}  // namespace kestrune::hardware::testing
