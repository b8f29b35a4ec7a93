// The software monitor's life cycle.
#include "Core/system-monitoring/software_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "Core/shared-utils/logger.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"

namespace {

using Kestrune::SystemMonitoring::SoftwareMonitor;
using Kestrune::SystemMonitoring::SystemMonitorThreadSafe;
using ::testing::Contains;

class SoftwareMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Instance().SetGlobalLevel(LogLevel::TRACE);
    Logger::Instance().AttachSink(&log_);
  }
  void TearDown() override { Logger::Instance().DetachSink(&log_); }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& entry : log_.Entries()) {
      if (entry.category == LogCategory::sensors) texts.push_back(entry.text);
    }
    return texts;
  }

  kestrune::testing::FakeClock clock_;
  kestrune::testing::CaptureLogSink log_;
};

TEST_F(SoftwareMonitorTest, ConstructorNamesWhetherChangesCanBeSaved) {
  SystemMonitorThreadSafe writer(nullptr);
  SoftwareMonitor with_writer(&writer, clock_);
  SoftwareMonitor without(nullptr, clock_);
  EXPECT_THAT(Texts(), ::testing::ElementsAre(
                           "[SOFTWARE_MONITOR] Constructor called, db_wrapper=valid",
                           "[SOFTWARE_MONITOR] Constructor called, db_wrapper=NULL"));
}

TEST_F(SoftwareMonitorTest, ChecksOnlyWhileMonitoring) {
  SoftwareMonitor monitor(nullptr, clock_);
  EXPECT_TRUE(monitor.CheckForChanges().empty());
  EXPECT_THAT(Texts(), Contains("[SOFTWARE_MONITOR] CheckForChanges called but monitoring is disabled"));

  monitor.StartMonitoring();
  EXPECT_TRUE(monitor.IsInitialized());
  EXPECT_TRUE(monitor.IsMonitoring());
  monitor.Initialize();
  EXPECT_THAT(Texts(), Contains("[SOFTWARE_MONITOR] Already initialized, skipping"));

  // Enabled, a check (due or not) finds nothing yet and says nothing.
  log_.Clear();
  clock_.Advance(std::chrono::minutes(6));
  EXPECT_TRUE(monitor.CheckForChanges().empty());
  EXPECT_TRUE(Texts().empty());

  monitor.StopMonitoring();
  EXPECT_FALSE(monitor.IsMonitoring());
  EXPECT_TRUE(monitor.CheckForChanges().empty());
}

}  // namespace
