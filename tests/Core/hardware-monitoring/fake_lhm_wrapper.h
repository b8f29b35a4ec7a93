#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "LHMService/integration/ilhm_wrapper.h"

namespace kestrune::hardware::testing {

// What a FakeLHMWrapper does and what was done to it; shared with the test
// because the monitor owns (and destroys) the wrapper.
//
// Threading: the counters are atomics; the gate is guarded by its mutex.
struct FakeLHMState {
  std::atomic<bool> initialize_result{true};
  std::atomic<bool> connected{true};
  std::atomic<bool> throw_on_exchange{false};
  std::atomic<int> created{0};
  std::atomic<int> refreshes{0};
  std::atomic<int> exchanges{0};
  std::atomic<int> shutdowns{0};
  AllSensorData reply;  // set before the monitor starts
  // When set, the exchanges answer `reply` and `second_reply` in turn.
  std::atomic<bool> alternate{false};
  AllSensorData second_reply;  // set before the monitor starts

  // Initialize blocks until Open() (or a stop request).
  std::mutex mutex;
  std::condition_variable gate_changed;
  bool gate_open = true;  // guarded by mutex

  void Close() {
    std::lock_guard lock(mutex);
    gate_open = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex);
      gate_open = true;
    }
    gate_changed.notify_all();
  }
};

class FakeLHMWrapper final : public ILHMWrapper {
 public:
  FakeLHMWrapper(FakeLHMState& state, std::stop_token stop_token)
      : state_(state), stop_token_(std::move(stop_token)) {
    ++state_.created;
  }

  bool Initialize() override {
    // Registered before the lock is taken: it runs at once when a stop is
    // already pending.
    std::stop_callback on_stop(stop_token_, [this] {
      std::lock_guard lock(state_.mutex);
      state_.gate_changed.notify_all();
    });
    std::unique_lock lock(state_.mutex);
    state_.gate_changed.wait(lock, [&] { return state_.gate_open || stop_token_.stop_requested(); });
    return state_.initialize_result.load() && !stop_token_.stop_requested();
  }
  void Shutdown() override { ++state_.shutdowns; }
  void Refresh() override { ++state_.refreshes; }
  AllSensorData GetAllSensors() const override {
    const int exchange = state_.exchanges++;
    if (state_.throw_on_exchange.load()) throw std::runtime_error("boom");
    return state_.alternate.load() && exchange % 2 == 1 ? state_.second_reply : state_.reply;
  }
  std::vector<LHMSensorData> GetCpuSensors() override { return {}; }
  std::vector<LHMSensorData> GetGpuSensors() override { return {}; }
  std::vector<LHMSensorData> GetMemorySensors() override { return {}; }
  std::vector<LHMSensorData> GetStorageSensors() override { return {}; }
  std::vector<LHMSensorData> GetMotherboardSensors() override { return {}; }
  bool IsConnected() const override { return state_.connected.load(); }

 private:
  FakeLHMState& state_;
  std::stop_token stop_token_;
};

}  // namespace kestrune::hardware::testing
