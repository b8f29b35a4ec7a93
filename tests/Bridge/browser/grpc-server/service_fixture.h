#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Core/shared-utils/config_manager.h"
#include "tests/Bridge/browser/grpc-server/log_capture.h"
#include "tests/Core/hardware-monitoring/fake_hardware_monitor/fake_hardware_monitor.h"
#include "tests/support/fake_clock.h"
#include "tests/support/process_config.h"
#include "tests/support/temp_dir.h"

namespace kestrune::service::testing {

using kestrune::testing::FakeClock;
using kestrune::testing::FakeHardwareMonitor;
using Op = FakeHardwareMonitor::Op;

// Writes HARDWARE_POLL_MS and PROCESS_POLL_MS into the process-wide
// configuration (under the test's temporary data root) and loads them.
inline void UsePollSettings(std::uint32_t hardware_ms, std::uint32_t process_ms) {
  ASSERT_TRUE(kestrune::testing::UseProcessConfig(
      "HARDWARE_POLL_MS=" + std::to_string(hardware_ms) +
      "\nPROCESS_POLL_MS=" + std::to_string(process_ms) + "\n"));
  const auto& config = Kestrune::ConfigManager::Instance();
  ASSERT_EQ(config.GetSettings().hardwarePollMs, hardware_ms);
  ASSERT_EQ(config.GetSettings().processPollMs, process_ms);
}

// A machine with one of everything, distinct enough to recognise.
inline void DefaultScenario(FakeHardwareMonitor::Scenario& s) {
  s.initialized = true;
  s.cpu.name = "Test CPU";
  s.cpu.cores = 4;
  s.cpu.threads = 8;
  s.cpu.core_usages = {10, 20, 30, 40};
  s.cpu.core_frequencies = {3000, 3100, 3200, 3300};
  s.cpu.data_source = 1;
  s.gpu.name = "Test GPU";
  s.gpu.vram_total_mb = 8192;
  s.gpu.data_source = 1;
  s.memory.total_mb = 16384;
  s.memory.available_mb = 8192;
  s.memory.used_mb = 8192;
  s.memory.data_source = 2;
  s.motherboard.data_source = 2;
  hardware::DiskInfo disk;
  disk.drive_letter = "C:";
  disk.total_gb = 953;
  disk.used_gb = 400;
  disk.free_gb = 553;
  disk.model = "Test SSD";
  s.disks = {disk};
  hardware::NetworkAdapterInfo adapter;
  adapter.adapter_name = "eth0";
  adapter.adapter_id = "2";
  s.adapters = {adapter};
}

// Common set-up: the double back at the default scenario, every
// grpc_server line captured.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Reset();
    Fake().Update(DefaultScenario);
  }
  static FakeHardwareMonitor& Fake() { return FakeHardwareMonitor::Instance(); }

  FakeClock clock_;
  GrpcLogCapture logs_;
};

// Steps a collector that runs on a FakeClock from one cycle sleep to the
// next. The collector's 500-ms waits for its own disk build are told apart
// from cycle sleeps by their length, so tests never use a 500-ms cycle.
class CycleDriver {
 public:
  explicit CycleDriver(FakeClock& clock) : clock_(clock) {}

  // Waits until the collector parks in a new cycle sleep; its length.
  std::chrono::milliseconds AwaitSleep() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto waits = clock_.Waits();
      for (std::size_t i = waits.size(); i > seen_; --i) {
        const auto& w = waits[i - 1];
        if (!w.finished && w.requested != std::chrono::milliseconds(500)) {
          seen_ = i;
          last_ = std::chrono::duration_cast<std::chrono::milliseconds>(w.requested);
          return last_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the collector did not park in a cycle sleep";
    return std::chrono::milliseconds(-1);
  }

  // Ends the current sleep; the collector begins its next cycle.
  void Wake() { clock_.Advance(last_); }

  // Waits until some wait of exactly `length` is parked (the disk wait).
  bool AwaitParked(std::chrono::milliseconds length) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto waits = clock_.Waits();
      for (std::size_t i = waits.size(); i > seen_; --i) {
        if (!waits[i - 1].finished && waits[i - 1].requested == length) {
          seen_ = i;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  FakeClock& clock_;
  std::size_t seen_ = 0;
  std::chrono::milliseconds last_{0};
};

}  // namespace kestrune::service::testing
