// The impact worker's proposals reach a real engine's decision manager
// through SubmitProposal, past the engine's start-up hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/system-monitoring/software_monitor.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/che/decision_manager_test_peer.h"
#include "tests/Core/system-monitoring/software_monitor_test_env.h"

namespace Kestrune::SystemMonitoring {
namespace {

using Kestrune::CHE::CheDecisionManagerTestPeer;
using Kestrune::CHE::CHEEngineTestPeer;
using kestrune::testing::ProgramEntry;

// Runs the monitor against a real engine from FreshEngine, sharing the engine's clock and handing
// each proposal to SubmitProposal. Once the engine's start-up hold has been passed, one check that
// finds three changes starts a worker. That worker's proposals must reach the journal and also be
// tracked by the decision manager under a key built from each program's name.
class SoftwareMonitorEngineTest : public kestrune::testing::MonitorDatabaseFixture {};

TEST_F(SoftwareMonitorEngineTest, TheDecisionManagerReceivesOneDegradationPerChange) {
  Kestrune::CHE::testing::FreshEngine fresh;
  // The hold is passed before any proposal is made, so proposals are not stopped by it.
  fresh.PassHold();
  // One wall clock for both, as in the service: the manager expires a
  // track by the event's own time.
  SoftwareMonitorServices services = rig_.Services();
  services.clock = &fresh.clock;
  services.propose = [&fresh](const Kestrune::CHE::ProposedEvent& event) {
    (void)fresh.engine->SubmitProposal(event);
  };
  rig_.SetLoad(40.0);
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.0"), ProgramEntry("b", "beta", "1.0")});
  auto monitor = std::make_unique<SoftwareMonitor>(&writer_, services);
  monitor->StartMonitoring();

  // Alpha 1.0 to 1.1 is an update, beta is uninstalled and gamma is installed: three changes.
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.1"), ProgramEntry("c", "gamma", "1.0")});
  fresh.clock.Advance(std::chrono::seconds(300));
  ASSERT_EQ(monitor->CheckForChanges().size(), 3u);
  ASSERT_TRUE(fresh.clock.WaitForSleepers(1));
  // The load is raised only after the worker is parked, so the reading taken when it wakes is 75
  // against a baseline of 40.
  rig_.SetLoad(75.0);
  fresh.clock.Advance(std::chrono::seconds(600));
  // The worker stores and proposes on its own thread, so the test polls until the journal holds
  // three entries.
  ASSERT_TRUE(Kestrune::CHE::testing::Eventually([&] { return fresh.journal->Count() >= 3; }));
  // Destroying the monitor joins the worker, so the tracks below are final.
  monitor.reset();

  std::vector<std::string> keys;
  for (const auto& event : fresh.Proposals()) {
    keys.push_back(event.Key());
    EXPECT_EQ(event.kind, "degradation");
    EXPECT_EQ(event.source, "SoftwareMonitor");
    // A rise of 35 points, from 40 to 75, gives severity 2.
    EXPECT_EQ(event.severity, 2);
  }
  const std::vector<std::string> expected = {"System:alpha:perf_index_drop",
                                             "System:beta:perf_index_drop",
                                             "System:gamma:perf_index_drop"};
  EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(expected));
  // Passed on and tracked, not answered by the engine itself.
  std::vector<std::string> tracked;
  for (const auto& [key, track] :
       CheDecisionManagerTestPeer::Tracks(CHEEngineTestPeer::DecisionManager(*fresh.engine))) {
    tracked.push_back(key);
  }
  EXPECT_THAT(tracked, ::testing::UnorderedElementsAreArray(expected));
}

}  // namespace
}  // namespace Kestrune::SystemMonitoring
