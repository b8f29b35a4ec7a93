#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/pdh_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor_base.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/hardware-monitoring/process-monitoring/fake_process_source.h"
#include "tests/Core/hardware-monitoring/process-monitoring/fake_service_lookup.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"

namespace kestrune::testing {

inline constexpr std::uint32_t kInterruptsPid = 4294967295u;
inline constexpr std::uint64_t kAllRows = 1000;
inline constexpr std::uint64_t k100nsPerMs = 10'000;
inline constexpr std::uint64_t kMiB = 1024 * 1024;

// A process monitor over a fake process table, a fake service lookup and a
// fake clock (which starts far from its epoch), with the sensors log lines
// captured.
class ProcessMonitorHarness : public ::testing::Test {
 protected:
  using Process = FakeProcessSource::Process;
  using MakePdh = std::function<std::unique_ptr<hardware::PDHMonitor>()>;

  ProcessMonitorHarness() {
    Logger::Instance().AttachSink(&log_);
    Process idle;
    idle.start_time = 0;
    idle.name = "System Idle Process";
    source_.Set(0, idle);
  }
  ~ProcessMonitorHarness() override {
    monitor_.reset();
    Logger::Instance().DetachSink(&log_);
  }

  // Creates the monitor; without `make_pdh` it runs without a counter
  // monitor. `customize` may add the other samplers and the trust worker.
  hardware::ProcessMonitor& Create(
      MakePdh make_pdh = {},
      const std::function<void(hardware::ProcessMonitor::Dependencies&)>& customize = {}) {
    if (!make_pdh) make_pdh = [] { return std::unique_ptr<hardware::PDHMonitor>(); };
    hardware::ProcessMonitor::Dependencies dependencies{source_, services_, clock_,
                                                        std::move(make_pdh)};
    if (customize) customize(dependencies);
    monitor_ = std::make_unique<hardware::ProcessMonitor>(std::move(dependencies));
    return *monitor_;
  }
  hardware::ProcessMonitor& CreateAndInitialize(
      MakePdh make_pdh = {},
      const std::function<void(hardware::ProcessMonitor::Dependencies&)>& customize = {}) {
    Create(std::move(make_pdh), customize);
    EXPECT_TRUE(monitor_->Initialize());
    return *monitor_;
  }

  // A plain process with a path and zero times.
  static Process Plain(std::string name, std::uint32_t parent = 1) {
    Process process;
    process.name = name;
    process.parent = parent;
    process.path = "/usr/bin/" + name;
    return process;
  }

  void Advance(std::int64_t ms) { clock_.Advance(std::chrono::milliseconds(ms)); }
  void AdvanceAndUpdate(std::int64_t ms) {
    Advance(ms);
    monitor_->Update();
  }

  // Adds `busy_ms` of processor time to `pid`, split over kernel and user.
  void AddBusy(std::uint32_t pid, std::uint64_t busy_ms) {
    source_.Edit(pid, [&](Process& p) {
      p.times->kernel += busy_ms * k100nsPerMs / 4;
      p.times->user += busy_ms * k100nsPerMs - busy_ms * k100nsPerMs / 4;
    });
  }

  std::optional<hardware::ProcessInfo> Row(std::uint32_t pid) const {
    for (const auto& row : monitor_->GetTopByCpu(kAllRows)) {
      if (row.pid == pid) return row;
    }
    return std::nullopt;
  }

  std::vector<std::uint32_t> Pids(const std::vector<hardware::ProcessInfo>& rows) const {
    std::vector<std::uint32_t> pids;
    for (const auto& row : rows) pids.push_back(row.pid);
    return pids;
  }

  // Texts of the captured sensors lines at `level`, in order.
  std::vector<std::string> Lines(std::optional<LogLevel> level = std::nullopt) const {
    std::vector<std::string> lines;
    for (const auto& entry : log_.Entries()) {
      if (entry.category != LogCategory::sensors) continue;
      if (level && entry.level != *level) continue;
      lines.push_back(entry.text);
    }
    return lines;
  }
  bool Logged(const std::string& text) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  FakeClock clock_;
  FakeProcessSource source_;
  FakeServiceLookup services_;
  CaptureLogSink log_;
  std::unique_ptr<hardware::ProcessMonitor> monitor_;
};

}  // namespace kestrune::testing
