#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/proposed_event.h"
#include "Core/platform/trust/installed_software_source.h"
#include "Core/shared-utils/logger.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/Core/system-monitoring/fake_installed_software_source.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"

namespace kestrune::testing {

// One program's entry as the dpkg source would give it, plus an install
// location the scan reads when a source has one.
inline platform::UninstallEntry ProgramEntry(const std::string& key_name, const std::string& name,
                                             const std::string& version,
                                             const std::string& publisher = "Maker <m@example.org>",
                                             std::uint32_t size_kib = 0,
                                             const std::string& location = {}) {
  platform::UninstallEntry entry{key_name, {}};
  entry.values.push_back(platform::StringValue("DisplayName", name));
  entry.values.push_back(platform::StringValue("DisplayVersion", version));
  entry.values.push_back(platform::StringValue("Publisher", publisher));
  if (size_kib != 0) entry.values.push_back(platform::DwordValue("EstimatedSize", size_kib));
  if (!location.empty()) entry.values.push_back(platform::StringValue("InstallLocation", location));
  return entry;
}

// Everything a monitor reads and calls, as fakes a test steers: the clock,
// the machine's native root, a settable memory load and a recording
// proposal function that can be told to throw or to block.
//
// Threading: the load and the proposal record are guarded, because impact
// workers read and write them on their own threads.
class MonitorRig {
 public:
  MonitorRig() { source->SetEntries(platform::RegistryHive::LocalMachine,
                                    platform::kNativeUninstallRoot, {}); }

  void SetPrograms(std::vector<platform::UninstallEntry> entries) {
    source->SetEntries(platform::RegistryHive::LocalMachine, platform::kNativeUninstallRoot,
                       std::move(entries));
  }
  void SetLoad(std::optional<double> load) {
    std::lock_guard lock(mutex_);
    load_ = load;
  }
  // Each proposal after this throws `error` (null: none).
  void SetProposalError(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    proposal_error_ = std::move(error);
  }
  // While held, a proposal blocks inside the proposal function.
  void HoldProposals(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    changed_.notify_all();
  }
  bool WaitForHeldProposal(std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, real_timeout, [this] { return held_ > 0; });
  }
  std::vector<Kestrune::CHE::ProposedEvent> Proposals() const {
    std::lock_guard lock(mutex_);
    return proposals_;
  }
  // Waits in real time until `count` proposals were recorded.
  bool WaitForProposals(std::size_t count,
                        std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, real_timeout, [&] { return proposals_.size() >= count; });
  }

  Kestrune::SystemMonitoring::SoftwareMonitorServices Services() {
    Kestrune::SystemMonitoring::SoftwareMonitorServices services;
    services.clock = &clock;
    services.source = source;
    services.memory_load = [this] {
      std::lock_guard lock(mutex_);
      return load_;
    };
    services.propose = [this](const Kestrune::CHE::ProposedEvent& event) {
      std::unique_lock lock(mutex_);
      if (hold_) {
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
        --held_;
      }
      if (proposal_error_) std::rethrow_exception(proposal_error_);
      proposals_.push_back(event);
      changed_.notify_all();
    };
    return services;
  }

  FakeClock clock;
  std::shared_ptr<FakeInstalledSoftwareSource> source =
      std::make_shared<FakeInstalledSoftwareSource>();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<double> load_;
  std::exception_ptr proposal_error_;
  bool hold_ = false;
  int held_ = 0;
  std::vector<Kestrune::CHE::ProposedEvent> proposals_;
};

// The sensors lines the process-wide logger receives while it lives.
class SensorsLog {
 public:
  SensorsLog() {
    Logger::Instance().SetGlobalLevel(LogLevel::TRACE);
    Logger::Instance().AttachSink(&sink_);
  }
  ~SensorsLog() { Logger::Instance().DetachSink(&sink_); }
  SensorsLog(const SensorsLog&) = delete;
  SensorsLog& operator=(const SensorsLog&) = delete;

  std::vector<std::string> Texts(std::optional<LogLevel> level = std::nullopt) const {
    std::vector<std::string> texts;
    for (const auto& entry : sink_.Entries()) {
      if (entry.category != LogCategory::sensors) continue;
      if (level && entry.level != *level) continue;
      texts.push_back(entry.text);
    }
    return texts;
  }
  void Clear() { sink_.Clear(); }

 private:
  CaptureLogSink sink_;
};

// A monitor's fakes over a database stack of its own, with a writer on
// its handler and the sensors log recorded.
class MonitorDatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stack_.OpenWithSchema()); }

  Kestrune::Database::testing::DatabaseStack stack_;
  Kestrune::Database::testing::ManagerConnection raw_{stack_.db};
  Kestrune::SystemMonitoring::SystemMonitorThreadSafe writer_{&stack_.handler};
  MonitorRig rig_;
  SensorsLog log_;
};

}  // namespace kestrune::testing
