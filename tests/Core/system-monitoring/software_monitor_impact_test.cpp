// The impact workers: ten minutes after a batch of changes, one
// degradation row per change and, for a rise of 15 points or more, one
// proposal per change; and the workers never outlive their monitor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/platform/base/clock.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/Core/system-monitoring/software_monitor_test_env.h"

namespace Kestrune::SystemMonitoring {
namespace {

using Database::testing::Rows;
using kestrune::platform::UninstallEntry;
using kestrune::testing::MonitorRig;
using kestrune::testing::ProgramEntry;
using kestrune::testing::SensorsLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests the impact worker that CheckForChanges starts for each batch of changes. Monitor sets the
// baseline load before StartMonitoring; Check switches the programs, makes a check due, runs it,
// and waits until the given total of workers sleep on the fake clock. Each test then sets the load
// to be measured and advances the clock 600 s. Results are read back as degradation rows through a
// stack_ drain and as proposals recorded by rig_. A load set after the worker parks and before the
// advance is the one it measures.
class SoftwareMonitorImpactTest : public kestrune::testing::MonitorDatabaseFixture {
 protected:
  // A monitor whose baseline was taken at `baseline` (nothing: unreadable),
  // with a first list of `before`.
  std::unique_ptr<SoftwareMonitor> Monitor(std::optional<double> baseline,
                                           std::vector<UninstallEntry> before,
                                           SystemMonitorThreadSafe* writer) {
    // The load when StartMonitoring runs becomes the baseline; nullopt makes it unreadable.
    rig_.SetLoad(baseline);
    rig_.SetPrograms(std::move(before));
    auto monitor = std::make_unique<SoftwareMonitor>(writer, rig_.Services());
    monitor->StartMonitoring();
    return monitor;
  }

  // One check that finds the list `after`; its worker is then parked.
  std::vector<SoftwareChange> Check(SoftwareMonitor& monitor, std::vector<UninstallEntry> after,
                                    int parked_workers = 1) {
    rig_.SetPrograms(std::move(after));
    rig_.clock.Advance(std::chrono::seconds(300));
    std::vector<SoftwareChange> changes = monitor.CheckForChanges();
    // WaitForSleepers counts every parked worker, so a second overlapping check passes 2.
    EXPECT_TRUE(rig_.clock.WaitForSleepers(parked_workers));
    return changes;
  }

  Rows DegradationRows() {
    EXPECT_TRUE(stack_.Drain());
    return raw_.Query(
        "SELECT change_id, cpu_impact, memory_impact, disk_impact, network_impact, overall_score, "
        "confidence_level, resolved FROM performance_degradation_events ORDER BY rowid");
  }
  // Waits until `count` rows are stored: the worker is then past its wait.
  bool WaitForRows(std::size_t count) {
    // Drains on every poll, because rows written through writer_ become visible only after a
    // drain.
    return Database::testing::WaitFor([&] {
      stack_.Drain();
      return raw_.Int("SELECT COUNT(*) FROM performance_degradation_events") ==
             static_cast<std::int64_t>(count);
    });
  }
};

// Worked rows: 40 to 55 gives memory 15.0, index 85.0 and a severity 1 proposal with a drop of 15.
// 40 to 75 gives 35 and severity 2. 20 to 90 gives memory 70.0, yet the index is 50.0 and the drop
// 50. A load that falls, a zero baseline or a missing reading gives 0.0 and 100.0 with no
// proposal, but a row is still stored.
TEST_F(SoftwareMonitorImpactTest, RowsAndProposalsFollowTheRiseOverTheBaseline) {
  const struct {
    std::optional<double> baseline;
    std::optional<double> load;
    const char* memory;
    const char* index;
    int severity;  // 0: no proposal
    double drop;
    const char* message;
  } cases[] = {
      {40, 50, "10.0", "90.0", 0, 10, ""},
      {40, 55, "15.0", "85.0", 1, 15, "Memory impact: +15%."},
      {40, 75, "35.0", "65.0", 2, 35, "Memory impact: +35%."},
      {20, 90, "70.0", "50.0", 2, 50, "Memory impact: +70%."},
      {60, 40, "0.0", "100.0", 0, 0, ""},
      {0, 90, "0.0", "100.0", 0, 0, ""},
      {std::nullopt, 90, "0.0", "100.0", 0, 0, ""},  // baseline never captured
      {40, std::nullopt, "0.0", "100.0", 0, 0, ""},  // load unreadable at the measurement
  };
  for (const auto& c : cases) {
    // A missing value shows as -1 in the trace.
    SCOPED_TRACE(testing::Message() << c.baseline.value_or(-1) << " -> " << c.load.value_or(-1));
    // Rows are cleared per case, so WaitForRows(1) and the row check see only this case's row.
    ASSERT_EQ(raw_.Exec("DELETE FROM performance_degradation_events"), "");
    MonitorRig& rig = rig_;
    auto monitor = Monitor(c.baseline, {ProgramEntry("a", "alpha", "1.0")}, &writer_);
    const std::vector<SoftwareChange> changes =
        Check(*monitor, {ProgramEntry("a", "alpha", "1.1", "P", 0, "/opt/alpha")});
    ASSERT_EQ(changes.size(), 1u);
    // Proposals pile up on the rig across cases, so each case compares against the count it
    // started with.
    const std::size_t proposals_before = rig.Proposals().size();
    rig.SetLoad(c.load);
    // The stored detection_timestamp, in seconds, must fall between this reading of stack_.clock
    // and the one taken after the row appears.
    const std::int64_t written_after = kestrune::platform::ToWallTicks(stack_.clock.WallNow());
    rig.clock.Advance(std::chrono::seconds(600));
    ASSERT_TRUE(WaitForRows(1));
    monitor.reset();  // joins the worker, which is past its wait

    // The cpu, disk and network impacts stay 0.0, confidence is 0.85 and resolved is 0.
    EXPECT_THAT(DegradationRows(), ElementsAre(ElementsAre(changes[0].change_id, "0.0", c.memory,
                                                           "0.0", "0.0", c.index, "0.85", "0")));
    const std::int64_t stamp =
        raw_.Int("SELECT detection_timestamp FROM performance_degradation_events");
    EXPECT_GE(stamp, written_after / 10000000);
    EXPECT_LE(stamp, kestrune::platform::ToWallTicks(stack_.clock.WallNow()) / 10000000);

    const auto proposals = rig.Proposals();
    // Severity 0 means the row is stored without a proposal.
    if (c.severity == 0) {
      EXPECT_EQ(proposals.size(), proposals_before);
      continue;
    }
    ASSERT_EQ(proposals.size(), proposals_before + 1);
    const auto& event = proposals.back();
    EXPECT_EQ(event.severity, c.severity);
    EXPECT_DOUBLE_EQ(event.value, c.drop);
    EXPECT_EQ(event.message, std::string(c.message) + " Install path: /opt/alpha");
  }
}

TEST_F(SoftwareMonitorImpactTest, OneProposalCarriesTheFieldsOfItsChange) {
  auto monitor = Monitor(40.0, {ProgramEntry("a", "alpha", "1.0")}, &writer_);
  const auto changes = Check(*monitor, {ProgramEntry("a", "alpha", "1.1")});
  rig_.SetLoad(55.0);
  // Moving the wall 2 h ahead before the wake shows that the proposal's timestamp is the wall time
  // at measurement, in 100 ns ticks, not the time of the check.
  rig_.clock.SetWall(rig_.clock.WallNow() + std::chrono::hours(2));
  rig_.clock.Advance(std::chrono::seconds(600));
  ASSERT_TRUE(rig_.WaitForProposals(1));
  const Kestrune::CHE::ProposedEvent event = rig_.Proposals()[0];
  EXPECT_EQ(event.kind, "degradation");
  EXPECT_EQ(event.component, "System");
  EXPECT_EQ(event.component_id, "alpha");
  EXPECT_EQ(event.metric, "perf_index_drop");
  EXPECT_EQ(event.units, "%");
  EXPECT_DOUBLE_EQ(event.value, 15.0);
  // A rise of 15 from 40 to 55 is both value and reference; confidence is 0.7, unlike the row's
  // 0.85.
  EXPECT_DOUBLE_EQ(event.reference, 15.0);
  EXPECT_DOUBLE_EQ(event.confidence, 0.7);
  EXPECT_EQ(event.severity, 1);
  EXPECT_EQ(event.title, "Performance drop after installing alpha");
  EXPECT_EQ(event.message, "Memory impact: +15%.");  // no location: ends with "%."
  // The first reason is "software_install" and the title says "installing", even though this
  // change is an update.
  EXPECT_THAT(event.reasons, ElementsAre("software_install", changes[0].change_id));
  EXPECT_EQ(event.source, "SoftwareMonitor");
  EXPECT_EQ(event.timestamp, kestrune::platform::ToWallTicks(rig_.clock.WallNow()));
  EXPECT_EQ(event.ttl_s, 86400);
  EXPECT_EQ(event.Key(), "System:alpha:perf_index_drop");
}

// One check with three changes starts one worker, which stores a row and makes a proposal for each
// change, in the order of the changes.
TEST_F(SoftwareMonitorImpactTest, ThreeChangesGiveThreeRowsAndProposalsDifferingOnlyByChange) {
  auto monitor =
      Monitor(40.0, {ProgramEntry("a", "a", "1"), ProgramEntry("b", "b", "1")}, &writer_);
  const auto changes = Check(*monitor, {ProgramEntry("a", "a", "2"), ProgramEntry("c", "c", "1")});
  ASSERT_EQ(changes.size(), 3u);
  rig_.SetLoad(60.0);

  // Nothing at 599 s; the rows appear at 600 s.
  rig_.clock.Advance(std::chrono::seconds(599));
  EXPECT_THAT(DegradationRows(), IsEmpty());
  // After 599 s the single worker is still asleep.
  EXPECT_EQ(rig_.clock.SleepingThreads(), 1);
  rig_.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(rig_.WaitForProposals(3));

  const Rows rows = DegradationRows();
  ASSERT_EQ(rows.size(), 3u);
  const auto proposals = rig_.Proposals();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i][0], changes[i].change_id);
    // Memory impact 20.0 comes from the rise from 40 to 60, which gives severity 1.
    EXPECT_EQ(rows[i][2], "20.0");
    EXPECT_EQ(proposals[i].component_id, changes[i].software_name);
    EXPECT_EQ(proposals[i].reasons[1], changes[i].change_id);
    EXPECT_EQ(proposals[i].title, "Performance drop after installing " + changes[i].software_name);
    EXPECT_DOUBLE_EQ(proposals[i].value, 20.0);
    EXPECT_EQ(proposals[i].severity, 1);
    EXPECT_EQ(proposals[i].message, "Memory impact: +20%.");
  }
}

// The first worker's deadline is t + 600 s and the second's t + 900 s; after the second check the
// clock stands at t + 300 s, so one 600 s advance passes both.
TEST_F(SoftwareMonitorImpactTest, OverlappingWorkersEachStoreTheirRows) {
  auto monitor = Monitor(40.0, {ProgramEntry("a", "a", "1")}, &writer_);
  const auto first = Check(*monitor, {ProgramEntry("a", "a", "2")}, 1);
  const auto second = Check(*monitor, {ProgramEntry("a", "a", "3")}, 2);
  rig_.clock.Advance(std::chrono::seconds(600));
  ASSERT_TRUE(WaitForRows(2));
  // One advance wakes both, so their rows may come in either order.
  std::vector<std::string> ids;
  for (const auto& row : DegradationRows()) ids.push_back(row[0]);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(first[0].change_id, second[0].change_id));
}

// A proposal that throws logs one error and the worker carries on with the next change. A standard
// exception logs its what() text; anything else logs the unknown-error line.
TEST_F(SoftwareMonitorImpactTest, AThrowingProposalCostsOnlyThatProposal) {
  const struct {
    std::exception_ptr error;
    const char* line;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("x")),
       "[SOFTWARE_MONITOR] Failed to submit CHE proposal: x"},
      {std::make_exception_ptr(7), "[SOFTWARE_MONITOR] Unknown error submitting CHE proposal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(raw_.Exec("DELETE FROM performance_degradation_events"), "");
    auto monitor =
        Monitor(40.0, {ProgramEntry("a", "a", "1"), ProgramEntry("b", "b", "1")}, &writer_);
    Check(*monitor, {ProgramEntry("a", "a", "2"), ProgramEntry("b", "b", "2")});
    rig_.SetLoad(80.0);
    // The error is set after Check, so only the proposals made at wake-up throw.
    rig_.SetProposalError(c.error);
    log_.Clear();
    rig_.clock.Advance(std::chrono::seconds(600));
    ASSERT_TRUE(WaitForRows(2));
    monitor.reset();
    // The error is cleared before the next case starts.
    rig_.SetProposalError(nullptr);
    // Both changes were proposed (and both failed); both rows stored.
    EXPECT_THAT(log_.Texts(LogLevel::ERROR), ElementsAre(c.line, c.line));
  }
}

// Two workers are asleep with deadlines minutes away on the fake clock, yet destruction returns in
// under a second of real time, and later advances produce no rows or proposals.
TEST_F(SoftwareMonitorImpactTest, DestroyingTheMonitorCancelsSleepingWorkersAtOnce) {
  auto monitor = Monitor(40.0, {ProgramEntry("a", "a", "1")}, &writer_);
  Check(*monitor, {ProgramEntry("a", "a", "2")}, 1);
  Check(*monitor, {ProgramEntry("a", "a", "3")}, 2);
  rig_.SetLoad(90.0);
  const auto started = std::chrono::steady_clock::now();
  monitor.reset();
  // Measured on steady_clock, the real clock, because the fake clock does not move here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  rig_.clock.Advance(std::chrono::seconds(900));
  EXPECT_THAT(DegradationRows(), IsEmpty());
  EXPECT_THAT(rig_.Proposals(), IsEmpty());
}

// While a worker is blocked inside its proposal, destruction waits for it to finish instead of
// cutting it off.
TEST_F(SoftwareMonitorImpactTest, TheDestructorWaitsForAWorkerInsideItsProposal) {
  auto monitor = Monitor(40.0, {ProgramEntry("a", "a", "1")}, &writer_);
  Check(*monitor, {ProgramEntry("a", "a", "2")});
  rig_.SetLoad(90.0);
  rig_.HoldProposals(true);
  rig_.clock.Advance(std::chrono::seconds(600));
  ASSERT_TRUE(rig_.WaitForHeldProposal());

  // Runs on another thread so this thread can release the held proposal while the destructor
  // waits.
  auto destroyed = std::async(std::launch::async, [&] { monitor.reset(); });
  // Still pending after 200 ms: the destructor is waiting on the held worker.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  rig_.HoldProposals(false);
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(rig_.Proposals().size(), 1u);
}

// StopMonitoring leaves a parked worker running: it still stores its row at 600 s. The rise from
// 40 to 50 is only 10, so no proposal is made.
TEST_F(SoftwareMonitorImpactTest, StopMonitoringCancelsNoWorker) {
  auto monitor = Monitor(40.0, {ProgramEntry("a", "a", "1")}, &writer_);
  Check(*monitor, {ProgramEntry("a", "a", "2")});
  monitor->StopMonitoring();
  rig_.SetLoad(50.0);
  rig_.clock.Advance(std::chrono::seconds(600));
  EXPECT_TRUE(WaitForRows(1));
}

}  // namespace
}  // namespace Kestrune::SystemMonitoring
