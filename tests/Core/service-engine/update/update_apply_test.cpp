#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/files/registry_store.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_registry.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/hardware-monitoring/process-monitoring/fake_process_source.h"
#include "tests/Core/service-engine/update/feed_builder.h"
#include "tests/Core/service-engine/update/update_test_rig.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace Kestrune {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FakeCloudServer;
using kestrune::testing::ZipBuilder;

// An event without its time stamp.
struct AppliedEvent {
  UpdateStage stage;
  std::string message;
  std::string component_id;
  double progress;
  bool terminal;
  bool operator==(const AppliedEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AppliedEvent& event) {
  return out << "{" << static_cast<int>(event.stage) << ", \"" << event.message << "\", \""
             << event.component_id << "\", " << event.progress << ", " << event.terminal << "}";
}

// The path as the run names a target it resolved.
fs::path Resolved(const fs::path& path) { return fs::weakly_canonical(path); }

// Every file at or below `path` by relative path ("" for `path` itself),
// with its bytes; empty when nothing stands there.
std::map<std::string, std::string> TreeBytes(const fs::path& path) {
  std::map<std::string, std::string> out;
  if (fs::is_regular_file(path)) {
    out[""] = kestrune::testing::ReadFile(path);
  } else if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      if (!entry.is_regular_file()) continue;
      out[entry.path().lexically_relative(path).string()] = kestrune::testing::ReadFile(entry.path());
    }
  }
  return out;
}

// A manager over the rig whose feed is a fake server on 127.0.0.1 serving
// feed_'s folder. Its process list is empty, so no test can end a real
// program; the built-in root is reserved, so the client refuses it before
// any lookup.
class UpdateApplyTest : public ::testing::Test {
 protected:
  UpdateApplyTest() {
    server_.ServeFolder(feed_.Folder());
    rig_.environment.Set("KESTRUNE_FEED_ROOT",
                         "http://127.0.0.1:" + std::to_string(server_.Port()) + "/");
    services_.built_in_feed_root = "https://updates.kestrune.invalid/main/";
    services_.processes = &processes_;
    fs::create_directories(rig_.executable_folder / "ui");
    kestrune::testing::WriteFile(rig_.executable_folder / "ui" / "index.html", "old ui");
    kestrune::testing::WriteFile(rig_.executable_folder / "Kestrune", "old desktop");
  }

  UpdateManager& Manager() {
    if (!manager_) {
      manager_.emplace(services_);
      manager_->Subscribe([this](const UpdateEvent& event) {
        events_.push_back({event.stage, event.message, event.component_id, event.progress,
                           event.terminal});
      });
    }
    return *manager_;
  }

  kestrune::update::Component& AddUi(const std::string& version = "1.1.0") {
    auto& ui = feed_.AddZip(kestrune::update::UI, version, "ui/ui.zip",
                            ZipBuilder().File("index.html", "new ui").File("assets/app.js", "js"));
    ui.mutable_install()->set_type("unzip-replace");
    ui.mutable_install()->set_target("ui");
    return ui;
  }

  kestrune::update::Component& AddDesktop() {
    auto& desktop =
        feed_.Add(kestrune::update::DESKTOP, "1.1.0", "desktop/Kestrune", "new desktop");
    desktop.mutable_install()->set_type("replace");
    desktop.mutable_install()->set_target("bin/Kestrune");
    return desktop;
  }

  UpdatePlan Check() {
    feed_.Write();
    std::optional<UpdatePlan> plan = Manager().CheckForUpdates(true);
    EXPECT_TRUE(plan.has_value());
    events_.clear();
    log_.Clear();
    return plan.value_or(UpdatePlan{});
  }

  // The events of the run without the fetch's own download reports, whose
  // texts carry the feed's port and the cache buster.
  std::vector<AppliedEvent> StepEvents() const {
    std::vector<AppliedEvent> steps;
    for (const AppliedEvent& event : events_) {
      if (event.stage == UpdateStage::Downloading && event.message.starts_with("Download")) continue;
      steps.push_back(event);
    }
    return steps;
  }

  std::vector<std::string> Lines(const std::string& level) const {
    std::vector<std::string> lines;
    for (const std::string& line : log_.Lines()) {
      if (line.starts_with(level + " ")) lines.push_back(line.substr(level.size() + 1));
    }
    return lines;
  }

  std::string Hive() const {
    std::error_code ec;
    const fs::path hive = rig_.registry.HivePath(kestrune::platform::RegistryHive::LocalMachine);
    if (!fs::exists(hive, ec)) return "";
    return kestrune::testing::ReadFile(hive);
  }

  kestrune::testing::UpdateTestRig rig_;
  FakeCloudServer server_;
  kestrune::testing::FeedBuilder feed_{rig_.temp / "feed"};
  kestrune::testing::UpdateLogCapture log_;
  kestrune::testing::FakeProcessSource processes_;
  UpdateManagerServices services_ = rig_.Services();
  std::optional<UpdateManager> manager_;
  std::vector<AppliedEvent> events_;
};

TEST_F(UpdateApplyTest, NothingToDoSaysSoAndPublishesNothing) {
  const UpdateResult result = Manager().ApplyUpdates(UpdatePlan{}, UpdateTrigger::Manual);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "No updates required");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(UpdateApplyTest, UiAndDesktopAreInstalledStepByStepAndRecorded) {
  AddUi();
  AddDesktop();
  const UpdatePlan plan = Check();
  ASSERT_EQ(plan.components.size(), 2u);

  const UpdateResult result = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Update applied");
  const std::vector<AppliedEvent> expected = {
      {UpdateStage::Preparing, "Preparing manual update", "", 0.0, false},
      {UpdateStage::Downloading, "Validating update package (UI)", "UI", 0.0, false},
      {UpdateStage::Downloading, "Package fetched: ui.zip", "UI", 1.0, false},
      {UpdateStage::Applying, "Component updated to 1.1.0 (UI)", "UI", 0.75, false},
      {UpdateStage::Applying, "Component update complete (UI)", "UI", 1.0, false},
      {UpdateStage::Downloading, "Validating update package (Desktop)", "Desktop", 0.5, false},
      {UpdateStage::Downloading, "Package fetched: Kestrune", "Desktop", 1.0, false},
      {UpdateStage::StoppingServices, "Stopping desktop application (Desktop)", "Desktop", 0.2,
       false},
      {UpdateStage::Applying, "Component updated to 1.1.0 (Desktop)", "Desktop", 0.75, false},
      {UpdateStage::Applying, "Component update complete (Desktop)", "Desktop", 1.0, false},
      {UpdateStage::Completed, "Update completed successfully", "", 1.0, true},
  };
  EXPECT_EQ(StepEvents(), expected);

  // The UI went to <install root>/ui and the build layout's copy is gone;
  // the desktop program was replaced with its old bytes beside it.
  const fs::path root = rig_.temp / "inst";
  EXPECT_EQ(kestrune::testing::ReadFile(root / "ui" / "index.html"), "new ui");
  EXPECT_FALSE(fs::exists(rig_.executable_folder / "ui"));
  EXPECT_EQ(kestrune::testing::ReadFile(rig_.executable_folder / "Kestrune"), "new desktop");
  EXPECT_EQ(kestrune::testing::ReadFile(rig_.executable_folder / "Kestrune.bak"), "old desktop");
  EXPECT_EQ(result.components[0].local_package.filename(), "ui.zip");
  EXPECT_EQ(result.components[1].local_package.filename(), "Kestrune");

  // Versions and time recorded; the updates folder emptied; the cache
  // holds the run's versions with the time in whole seconds.
  InstalledVersions recorded;
  ASSERT_TRUE(ReadInstalledVersions(rig_.registry, recorded));
  EXPECT_EQ(recorded.versions.at(kestrune::update::UI), "1.1.0");
  EXPECT_EQ(recorded.versions.at(kestrune::update::DESKTOP), "1.1.0");
  EXPECT_TRUE(std::regex_match(recorded.updated_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(fs::is_empty(rig_.data_folder / "updates"));
  const InstalledVersions cached = Manager().GetInstalledVersions();
  EXPECT_TRUE(std::regex_match(cached.updated_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(Lines("INFO").back(), "Update applied");
}

TEST_F(UpdateApplyTest, AFailedEntryEndsTheRunWithItsMessageAndRecordsNothing) {
  struct Row {
    const char* name;
    std::function<void(kestrune::update::Component&, kestrune::testing::FeedBuilder&)> change;
    std::string message;
    bool logged;
    // The events just before the failure (none: not compared).
    std::vector<std::string> before = {};
  };
  const std::vector<Row> rows = {
      {"digest", [](auto& c, auto&) { c.set_sha256(std::string(32, 'x')); },
       "SHA256 mismatch for component UI", true},
      {"no digest", [](auto& c, auto&) { c.clear_sha256(); }, "SHA256 mismatch for component UI",
       true},
      {"missing package", [](auto& c, auto&) { c.set_package_url("ui/absent.zip"); },
       "Package not found for component UI", true},
      {"install type", [](auto& c, auto&) { c.mutable_install()->set_type("copy"); },
       "Unsupported install type 'copy' for component UI", false},
      {"no target", [](auto& c, auto&) { c.mutable_install()->clear_target(); },
       "Install target missing for component UI", false},
      // Its services are stopped before the target is looked at.
      {"no target, services to stop",
       [](auto& c, auto&) {
         c.mutable_install()->clear_target();
         c.mutable_install()->add_stop_services("KestruneLHMService");
       },
       "Install target missing for component UI", false,
       {"Stopping services (UI)", "Services stopped (UI)"}},
      {"bad archive", [](auto& c, auto& feed) {
         c.set_sha256(feed.WriteFile("ui/ui.zip", ZipBuilder().File("../x", "x").Build()));
       },
       "Failed to apply payload for component UI", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    feed_.Manifest().Clear();
    AddDesktop();
    auto& dlls = feed_.Add(kestrune::update::DLLS, "1.0.0", "dlls/native.bin", "native");
    dlls.mutable_install()->set_type("replace");
    dlls.mutable_install()->set_target("bin/native.bin");
    auto& ui = AddUi();
    row.change(ui, feed_);
    const UpdatePlan plan = Check();
    const std::string hive_before = Hive();

    const UpdateResult result = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, row.message);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), (AppliedEvent{UpdateStage::Failed, row.message, "UI", 0.0, true}));
    if (!row.before.empty()) {
      const std::vector<AppliedEvent> steps = StepEvents();
      ASSERT_GT(steps.size(), row.before.size());
      std::vector<std::string> before;
      for (auto it = steps.end() - 1 - static_cast<std::ptrdiff_t>(row.before.size());
           it != steps.end() - 1; ++it) {
        before.push_back(it->message);
      }
      EXPECT_EQ(before, row.before);
    }
    const std::vector<std::string> errors = Lines("ERROR");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), row.message), row.logged ? 1 : 0);
    // The two entries before it were installed and are put back, the newest
    // first; no version is recorded.
    EXPECT_EQ(result.components[0].local_package.filename(), "Kestrune");
    EXPECT_EQ(result.components[1].local_package.filename(), "native.bin");
    EXPECT_TRUE(result.components[2].local_package.empty());
    EXPECT_EQ(kestrune::testing::ReadFile(rig_.executable_folder / "Kestrune"), "old desktop");
    EXPECT_FALSE(fs::exists(rig_.executable_folder / "Kestrune.bak"));
    EXPECT_FALSE(fs::exists(rig_.executable_folder / "native.bin"));
    const std::vector<std::string> warnings = Lines("WARN");
    const auto restored = [&warnings](const fs::path& target) {
      return std::find(warnings.begin(), warnings.end(), "Restored " + Resolved(target).native());
    };
    EXPECT_LT(restored(rig_.executable_folder / "native.bin"),
              restored(rig_.executable_folder / "Kestrune"));
    EXPECT_NE(restored(rig_.executable_folder / "Kestrune"), warnings.end());
    EXPECT_EQ(Hive(), hive_before);
    EXPECT_FALSE(fs::exists(rig_.temp / "x"));
    EXPECT_FALSE(fs::exists(rig_.temp / "inst" / "x"));
  }
}

// Two entries, the second failing after the first was installed: the
// first target is back byte for byte (or gone, where nothing stood), the
// services the run stopped are started again after the restore, the
// build layout's page stays and no version is recorded. The failure is one
// of the run's own, after its services were stopped, or an exception (a
// listener's) that leaves the run.
TEST_F(UpdateApplyTest, ASecondEntryFailingPutsTheFirstBackAndStartsItsServicesAgain) {
  const fs::path root = rig_.temp / "inst";
  const fs::path bin = rig_.executable_folder;
  struct Row {
    const char* name;
    std::function<kestrune::update::Component&()> first;
    fs::path target;
    bool thrown;  // the second fails by a listener's exception
  };
  const std::vector<Row> rows = {
      {"desktop program over an old one", [&]() -> auto& { return AddDesktop(); },
       bin / "Kestrune", false},
      {"file where none was",
       [&]() -> auto& {
         auto& dlls = feed_.Add(kestrune::update::DLLS, "1.0.0", "dlls/native.bin", "native");
         dlls.mutable_install()->set_type("replace");
         dlls.mutable_install()->set_target("bin/native.bin");
         return dlls;
       },
       bin / "native.bin", true},
      {"page folder where none was", [&]() -> auto& { return AddUi(); }, root / "ui", false},
      {"page folder over an old one",
       [&]() -> auto& {
         kestrune::testing::WriteFile(root / "ui" / "index.html", "old page");
         kestrune::testing::WriteFile(root / "ui" / "assets" / "old.js", "old js");
         return AddUi();
       },
       root / "ui", true},
      {"the updater, installed twice",
       [&]() -> auto& {
         kestrune::testing::WriteFile(bin / "KestruneUpdater", "old updater");
         auto& updater = feed_.Add(kestrune::update::UPDATER, "2.0.0", "updater/KestruneUpdater",
                                   "new updater");
         updater.mutable_install()->set_type("replace");
         updater.mutable_install()->set_target("bin/KestruneUpdater");
         return updater;
       },
       bin / "KestruneUpdater", false},
  };
  const std::string skipped_start = "Service KestruneLHMService does not exist; skipping start";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    feed_.Manifest().Clear();
    auto& first = row.first();
    first.mutable_install()->add_stop_services("KestruneLHMService");
    first.mutable_install()->add_start_services("KestruneLHMService");
    auto& second = feed_.Add(kestrune::update::SMARTCTL, "7.4", "tools/smartctl", "tool");
    second.mutable_install()->set_type("replace");
    if (!row.thrown) second.mutable_install()->add_stop_services("KestruneLHMService");
    const std::string message =
        row.thrown ? "Update failed: listener broke" : "Install target missing for component SMARTCTL";
    const UpdatePlan plan = Check();
    const auto before = TreeBytes(row.target);
    const std::string hive_before = Hive();
    const std::size_t thrower = Manager().Subscribe([&row](const UpdateEvent& event) {
      if (row.thrown && event.message == "Validating update package (SMARTCTL)") {
        throw std::runtime_error("listener broke");
      }
    });

    const UpdateResult result = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
    Manager().Unsubscribe(thrower);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, message);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().stage, UpdateStage::Failed);
    EXPECT_EQ(events_.back().message, message);
    EXPECT_TRUE(events_.back().terminal);
    EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                            [](const AppliedEvent& e) { return e.terminal; }),
              1);

    EXPECT_EQ(TreeBytes(row.target), before);
    EXPECT_FALSE(fs::exists(row.target.native() + ".bak"));
    EXPECT_EQ(kestrune::testing::ReadFile(bin / "ui" / "index.html"), "old ui");
    EXPECT_EQ(Hive(), hive_before);
    // Restored, then the services started again.
    const std::vector<std::string> warnings = Lines("WARN");
    const auto restored =
        std::find(warnings.begin(), warnings.end(), "Restored " + Resolved(row.target).native());
    ASSERT_NE(restored, warnings.end()) << ::testing::PrintToString(warnings);
    EXPECT_NE(std::find(restored, warnings.end(), skipped_start), warnings.end())
        << ::testing::PrintToString(warnings);
  }
}

// The services a UI entry names are stopped only when the plan holds more
// than the UI; the restart runs either way.
TEST_F(UpdateApplyTest, AUiEntryStopsItsServicesOnlyBesideOtherEntries) {
  struct Row {
    const char* name;
    std::string ui_version;
    bool with_desktop;
  };
  const std::vector<Row> rows = {
      {"UI only", "1.1.0", false},
      {"UI and desktop", "1.2.0", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    feed_.Manifest().Clear();
    auto& ui = AddUi(row.ui_version);
    ui.mutable_install()->add_stop_services("KestruneLHMService");
    ui.mutable_install()->add_start_services("KestruneLHMService");
    if (row.with_desktop) AddDesktop();
    const UpdatePlan plan = Check();

    const UpdateResult result = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
    EXPECT_TRUE(result.success) << result.message;
    const auto has = [this](const AppliedEvent& wanted) {
      return std::find(events_.begin(), events_.end(), wanted) != events_.end();
    };
    EXPECT_EQ(has({UpdateStage::StoppingServices, "Stopping services (UI)", "UI", 0.25, false}),
              row.with_desktop);
    EXPECT_EQ(has({UpdateStage::Preparing, "Services stopped (UI)", "UI", 0.3, false}),
              row.with_desktop);
    EXPECT_TRUE(
        has({UpdateStage::RestartingServices, "Restarting services (UI)", "UI", 0.9, false}));
    // The stop's own line: the companion reads as not installed.
    const std::vector<std::string> warnings = Lines("WARN");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Service KestruneLHMService does not exist; treating as stopped"),
              row.with_desktop ? 1 : 0);
    if (!row.with_desktop) {
      EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                              [](const AppliedEvent& e) {
                                return e.stage == UpdateStage::StoppingServices;
                              }),
                0);
      EXPECT_EQ(rig_.service_control.ControlRequests(), 0);
    }
  }
}

// The versions cannot be written (a folder stands where the store's file
// goes): the run fails at its end, and what it installed is put back. The
// page of the build layout stays, since the new one went again.
TEST_F(UpdateApplyTest, AnUnwritableStoreFailsTheRunAfterTheInstallAndPutsItBack) {
  AddUi();
  const UpdatePlan plan = Check();
  fs::create_directories(rig_.registry.HivePath(kestrune::platform::RegistryHive::LocalMachine));

  const UpdateResult result = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to record installed versions");
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back(), (AppliedEvent{UpdateStage::Failed, "Failed to record installed versions",
                                          "", 0.0, true}));
  EXPECT_EQ(Lines("ERROR"), (std::vector<std::string>{"Failed to open Kestrune registry key: 21",
                                                      "Failed to record installed versions"}));
  EXPECT_EQ(Lines("WARN"),
            std::vector<std::string>{"Restored " + Resolved(rig_.temp / "inst" / "ui").native()});
  EXPECT_FALSE(fs::exists(rig_.temp / "inst" / "ui"));
  EXPECT_EQ(kestrune::testing::ReadFile(rig_.executable_folder / "ui" / "index.html"), "old ui");
  EXPECT_EQ(result.components[0].local_package.filename(), "ui.zip");
}

TEST_F(UpdateApplyTest, ForeignTargetsAndServicesAreRefusedBeforeAnythingIsFetched) {
  struct Row {
    const char* name;
    std::function<void(kestrune::update::Component&)> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"parent of the install root", [](auto& c) { c.mutable_install()->set_target("../outside"); },
       "Install target not allowed for component UI"},
      {"system file", [](auto& c) { c.mutable_install()->set_target("/etc/kestrune-test"); },
       "Install target not allowed for component UI"},
      {"foreign service", [](auto& c) { c.mutable_install()->add_stop_services("ssh"); },
       "Service not allowed for component UI"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    feed_.Manifest().Clear();
    row.change(AddUi());
    const UpdatePlan plan = Check();
    const std::size_t requests = server_.RequestCount();

    const UpdateResult result = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
    EXPECT_EQ(result.message, row.message);
    EXPECT_EQ(events_, (std::vector<AppliedEvent>{{UpdateStage::Failed, row.message, "UI", 0.0, true}}));
    EXPECT_EQ(server_.RequestCount(), requests);
    EXPECT_EQ(rig_.service_control.ControlRequests(), 0u);
    EXPECT_EQ(Lines("ERROR").size(), 1u);
  }
}

TEST_F(UpdateApplyTest, OneRunAtATimeAndAThrowEndsTheRunWithATerminalEvent) {
  AddUi();
  const UpdatePlan plan = Check();

  // A second call from inside the first run's first event is refused at
  // once, without an event; the first run goes on.
  std::optional<UpdateResult> nested;
  const std::size_t id = Manager().Subscribe([&](const UpdateEvent& event) {
    if (!nested && event.stage == UpdateStage::Preparing) {
      nested = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
    }
  });
  const UpdateResult first = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
  Manager().Unsubscribe(id);
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE(nested->success);
  EXPECT_EQ(nested->message, "Another update is already running");
  EXPECT_TRUE(first.success) << first.message;
  EXPECT_EQ(std::count(events_.begin(), events_.end(),
                       AppliedEvent{UpdateStage::Preparing, "Preparing manual update", "", 0.0, false}),
            1);

  // A listener's throw ends the run as a failure the listeners hear of,
  // and frees the slot for the next run.
  feed_.Manifest().Clear();
  AddUi("1.2.0");
  const UpdatePlan next = Check();
  const std::size_t thrower = Manager().Subscribe([](const UpdateEvent& event) {
    if (event.stage == UpdateStage::Preparing) throw std::runtime_error("listener broke");
  });
  const UpdateResult failed = Manager().ApplyUpdates(next, UpdateTrigger::Manual);
  Manager().Unsubscribe(thrower);
  EXPECT_EQ(failed.message, "Update failed: listener broke");
  EXPECT_EQ(events_.back(),
            (AppliedEvent{UpdateStage::Failed, "Update failed: listener broke", "", 0.0, true}));
  EXPECT_EQ(Lines("ERROR"), std::vector<std::string>{"ApplyUpdates failed: listener broke"});
  EXPECT_TRUE(Manager().ApplyUpdates(next, UpdateTrigger::Manual).success);
}

TEST_F(UpdateApplyTest, AnUpdaterEntryIsPutInPlaceFirstAndInstalledAgainThroughItsSettings) {
  kestrune::testing::WriteFile(rig_.executable_folder / "KestruneUpdater", "old updater");
  auto& updater = feed_.Add(kestrune::update::UPDATER, "2.0.0", "updater/KestruneUpdater",
                            "#!/bin/sh\nexit 0\n");
  updater.mutable_install()->set_type("replace");
  updater.mutable_install()->set_target("bin/KestruneUpdater");
  const UpdatePlan plan = Check();

  // Installed twice in one run: in place of the helper first, then through
  // its own install settings; the run's one backup is the helper it found.
  // A second run of the same plan finds (and keeps) the first run's copy.
  for (const std::string found : {"old updater", "#!/bin/sh\nexit 0\n"}) {
    SCOPED_TRACE(found);
    events_.clear();
    log_.Clear();
    const UpdateResult result = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
    EXPECT_TRUE(result.success) << result.message;
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().message, "Update completed successfully");
    EXPECT_EQ(kestrune::testing::ReadFile(rig_.executable_folder / "KestruneUpdater"),
              "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(kestrune::testing::ReadFile(rig_.executable_folder / "KestruneUpdater.bak"), found);
    const std::vector<std::string> info = Lines("INFO");
    EXPECT_NE(std::find(info.begin(), info.end(), "Updated KestruneUpdater.exe in-process."),
              info.end());
    EXPECT_EQ(Manager().GetInstalledVersions().versions.at(kestrune::update::UPDATER), "2.0.0");
  }
}

TEST_F(UpdateApplyTest, AnEntryThatStopsTheServiceGoesToTheUpdater) {
  // The updater is missing here, so the hand-off fails at its start; what
  // matters is that the service never stops itself in-process.
  auto& ui = AddUi();
  ui.mutable_install()->add_stop_services("KestruneService");
  const UpdatePlan plan = Check();

  const UpdateResult result = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to start updater");
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                          [](const AppliedEvent& e) { return e.message == "Preparing manual update"; }),
            0);
  EXPECT_EQ(rig_.service_control.ControlRequests(), 0u);
  EXPECT_TRUE(events_.back().terminal);
}

TEST_F(UpdateApplyTest, TheServicesStopEndsARunningUpdateAtItsNextStep) {
  AddUi();
  AddDesktop();
  const UpdatePlan plan = Check();
  Manager().Subscribe([&](const UpdateEvent& event) {
    if (event.message == "Component update complete (UI)") Manager().MarkShuttingDown();
  });

  const UpdateResult result = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Update cancelled: service is stopping");
  EXPECT_EQ(kestrune::testing::ReadFile(rig_.executable_folder / "Kestrune"), "old desktop");
  // No staging folder is left beside the targets.
  for (const auto& entry : fs::directory_iterator(rig_.temp / "inst")) {
    EXPECT_FALSE(std::regex_match(entry.path().filename().string(), std::regex("[0-9a-f]{16}")))
        << entry.path();
  }
}

// The one case on the machine's real process list: the desktop stand-in
// runs, and an entry whose target is named like the desktop program, in
// another case, ends it before the file is replaced. (It may end any
// "Kestrune" process on the machine, hence its lock with the end-to-end
// update tests.)
TEST_F(UpdateApplyTest, ATargetNamedLikeTheDesktopProgramEndsTheRunningProgramFirst) {
  services_.processes = nullptr;
  // A real process ends in real time.
  services_.clock = &kestrune::platform::SystemClock();
  kestrune::platform::SpawnRequest request;
  request.program = kestrune::testing::BinaryDir() / "bin" / "Kestrune";
  request.argv = {request.program.string()};
  request.envp = kestrune::platform::EnvironmentWith({});
  kestrune::platform::ChildProcess desktop;
  ASSERT_EQ(kestrune::platform::ChildProcess::Spawn(request, desktop), 0);
  // Whatever fails below, the program does not outlive the test.
  struct EndAtExit {
    kestrune::platform::ChildProcess& child;
    ~EndAtExit() {
      if (!child.ExitCode()) {
        child.Kill();
        child.WaitForExit(std::chrono::seconds(10));
      }
    }
  } end_at_exit{desktop};

  auto& entry = feed_.Add(kestrune::update::SMARTCTL, "7.4", "tools/kestrune.EXE", "new tool");
  entry.mutable_install()->set_type("replace");
  entry.mutable_install()->set_target("bin/kestrune.EXE");
  const UpdateResult result = Manager().ApplyUpdates(Check(), UpdateTrigger::Manual);

  ASSERT_TRUE(result.success) << result.message;
  EXPECT_TRUE(desktop.WaitForExit(std::chrono::seconds(10)));
  EXPECT_EQ(kestrune::testing::ReadFile(rig_.executable_folder / "kestrune.EXE"), "new tool");
  const auto steps = StepEvents();
  EXPECT_NE(std::find(steps.begin(), steps.end(),
                      AppliedEvent{UpdateStage::StoppingServices,
                                   "Stopping desktop application (SMARTCTL)", "SMARTCTL", 0.2,
                                   false}),
            steps.end());
}

}  // namespace
}  // namespace Kestrune
