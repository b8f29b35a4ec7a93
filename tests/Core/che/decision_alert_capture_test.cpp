/*
 * Runs one raise through the decision manager with a database stack and a fake hardware monitor
 * behind it, then checks the process rows stored for the alert. The fake monitor is a shared
 * instance, so it is reset before and after the test. The real monitor is attached to the database
 * handler before the raise and detached before shutdown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/che/che_decision_manager.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/Core/hardware-monitoring/fake_hardware_monitor/fake_hardware_monitor.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Database::testing::DatabaseStack;
using Database::testing::ManagerConnection;
using Database::testing::Rows;
using kestrune::hardware::ProcessInfo;
using kestrune::testing::FakeHardwareMonitor;

// Memory is fixed at 10 MB because the test compares only the name and CPU share.
ProcessInfo BusyProcess(std::uint32_t pid, const std::string& name, double cpu) {
  ProcessInfo row;
  row.pid = pid;
  row.name = name;
  row.cpu_percent = cpu;
  row.memory_mb = 10;
  return row;
}

// A raise attaches the processes busiest at that moment to its row.
TEST(DecisionAlertCaptureTest, ARaiseStoresTheBusiestProcessesForItsRow) {
  FakeHardwareMonitor::Instance().Reset();
  DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  kestrune::hardware::HardwareMonitor monitor;
  stack.handler.SetHardwareMonitor(&monitor);
  FakeHardwareMonitor::Instance().Update([](FakeHardwareMonitor::Scenario& scenario) {
    scenario.cpu_view = {BusyProcess(40, "spinner", 97.5), BusyProcess(2, "sshd", 1.0)};
  });

  kestrune::testing::FakeClock clock;
  CheDecisionManager manager(clock, [] { return std::string("spinner"); }, nullptr);
  manager.Initialize(&stack.handler);
  ProposedEvent event;
  event.component = "CPU";
  event.component_id = "GLOBAL";
  event.metric = "cpu_usage";
  event.confidence = 0.9;
  event.timestamp = kestrune::platform::ToWallTicks(clock.WallNow());
  // A first confidence of 0.9 raises an alarm at once, giving tier 2 and the record id that the
  // stored process rows must carry.
  const Decision d = manager.TrackProposedEvent(event);
  ASSERT_EQ(d.tier, 2);

  // The query runs only after Drain succeeds. cpu_percent comes back as text, so 1.0 must read
  // "1.0".
  ASSERT_TRUE(stack.Drain());
  const Rows rows = ManagerConnection(stack.db).Query(
      "SELECT alert_id, process_name, cpu_percent FROM alert_processes ORDER BY cpu_percent DESC");
  const Rows expected = {{d.record_id, "spinner", "97.5"}, {d.record_id, "sshd", "1.0"}};
  EXPECT_EQ(rows, expected);

  stack.handler.ClearHardwareMonitor(&monitor);
  stack.handler.Shutdown();
  FakeHardwareMonitor::Instance().Reset();
}

}  // namespace
}  // namespace Kestrune::CHE
