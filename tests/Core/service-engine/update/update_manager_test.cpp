/*
 * Checks UpdateManager's listener table and its state before any update check, on a manager built
 * from an UpdateTestRig's services. Subscribe hands out ids in order, PublishEvent walks listeners
 * by id, and MarkShuttingDown stops delivery; listeners may unsubscribe and subscribe during a
 * delivery. The remaining tests read the empty last manifest, the folders the manager derives from
 * the rig, component labels, and installed versions read from the rig's store.
 */
#include "Core/service-engine/update/update_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Core/service-engine/update/update_test_rig.h"

namespace Kestrune {
namespace {

// A manager over a temporary data folder and store, so no test reaches the
// machine's.
class UpdateManagerStateTest : public ::testing::Test {
 protected:
  static UpdateEvent Event(const std::string& message) {
    UpdateEvent event;
    event.message = message;
    return event;
  }

  kestrune::testing::UpdateTestRig rig_;
  // Refers to the rig's store, so versions written through it are what the manager reads.
  kestrune::platform::RegistryStore& registry_ = rig_.registry;
  // Built after rig_ in declaration order, so the services point at its temporary folders.
  UpdateManager manager_{rig_.Services()};
};

TEST_F(UpdateManagerStateTest, ListenersGetEventsInIdOrderUntilRemoved) {
  std::vector<std::string> calls;
  // Ids start at 1 and rise by one: the third subscription gets 3.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(manager_.Subscribe([&calls, n](const UpdateEvent& event) {
                calls.push_back(std::to_string(n) + ":" + event.message);
              }),
              static_cast<std::size_t>(n));
  }
  manager_.Unsubscribe(2);
  manager_.Unsubscribe(99);  // never given: nothing changes
  // Listener 2 is gone, so only 1 and 3 see the event, in id order.
  manager_.PublishEvent(Event("a"));
  EXPECT_EQ(calls, (std::vector<std::string>{"1:a", "3:a"}));

  // Once shutting down nothing is delivered, but ids are still given.
  manager_.MarkShuttingDown();
  manager_.PublishEvent(Event("b"));
  EXPECT_EQ(calls.size(), 2u);
  // Ids keep counting past the removed 2: the next one is 4.
  EXPECT_EQ(manager_.Subscribe([](const UpdateEvent&) {}), 4u);
}

TEST_F(UpdateManagerStateTest, ListenersMayChangeTheTableDuringADelivery) {
  std::vector<std::string> calls;
  std::size_t self = 0;
  // self is captured by reference, so the listener reads the id stored once Subscribe returns; on
  // its first event it removes itself and adds a new listener.
  self = manager_.Subscribe([&](const UpdateEvent& event) {
    calls.push_back("self:" + event.message);
    manager_.Unsubscribe(self);
    manager_.Subscribe([&](const UpdateEvent& later) { calls.push_back("new:" + later.message); });
  });
  manager_.Subscribe([&](const UpdateEvent& event) { calls.push_back("other:" + event.message); });
  manager_.Subscribe(nullptr);  // an empty listener is skipped

  manager_.PublishEvent(Event("a"));
  manager_.PublishEvent(Event("b"));
  // Changes made during a delivery take effect from the next one: "other" still gets "a", the new
  // listener first hears "b", and self hears only "a".
  EXPECT_EQ(calls, (std::vector<std::string>{"self:a", "other:a", "other:b", "new:b"}));
}

TEST_F(UpdateManagerStateTest, NoPlanBeforeTheFirstCheck) {
  const UpdatePlan plan = manager_.GetLastManifest();
  EXPECT_FALSE(plan.HasUpdates());
  EXPECT_EQ(plan.manifest.channel(), "");
  EXPECT_EQ(plan.manifest.components_size(), 0);
  // The updates folder is derived from the data folder, and the install root from the rig.
  EXPECT_EQ(manager_.GetUpdatesDir(), rig_.data_folder / "updates");
  EXPECT_EQ(manager_.InstallRoot(), rig_.temp / "inst");

  kestrune::update::Component component;
  component.set_name(kestrune::update::DESKTOP);
  EXPECT_EQ(manager_.ComponentLabel(component), "Desktop");
  // A set id takes precedence over the label derived from the name.
  component.set_id("desktop-x64");
  EXPECT_EQ(manager_.ComponentLabel(component), "desktop-x64");
}

TEST_F(UpdateManagerStateTest, InstalledVersionsComeFromTheStoreWhileNothingIsCached) {
  EXPECT_TRUE(manager_.GetInstalledVersions().Empty());
  // The empty answer was not cached: a version recorded since is seen.
  ASSERT_TRUE(WriteInstalledVersion(registry_, kestrune::update::UI, "1.0.0"));
  EXPECT_EQ(manager_.GetInstalledVersions().versions.at(kestrune::update::UI), "1.0.0");
}

}  // namespace
}  // namespace Kestrune
