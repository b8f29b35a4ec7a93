/*
 * Drives UpdateManager::ApplyUpdates end to end against a real child process: a probe program is
 * copied in as the updater, packages are served from a local feed, and each test reads back what
 * the probe recorded in files beside it (its argv, its open descriptors, the plan bytes it read, a
 * done marker). Apply builds a fresh manager per run with a fixed random source and collects its
 * events, Entry writes a package plus a matching component, and ProbeDone waits for the child.
 * TearDown waits for the updater to stop and checks that no exited child is left unreaped.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/trust/sha256.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan_blob.h"
#include "tests/Core/service-engine/update/feed_signing_key.h"
#include "tests/Core/service-engine/update/update_test_rig.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/own_descriptors.h"
#include "tests/support/temp_dir.h"

namespace Kestrune {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::ReadFile;
using kestrune::testing::WriteFile;

// Turns Sha256's hex text into the raw bytes a manifest's sha256 field carries: each two hex
// digits become one byte, so 64 digits give 32 bytes, e.g. "ba78" becomes 0xBA 0x78.
std::string HandoffRawDigest(const std::string& bytes) {
  const std::string hex = kestrune::platform::Sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::string raw;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return raw;
}

// Splits NUL-terminated fields, as the probe writes its argv; text after the last NUL is dropped,
// so "a\0b\0" gives {"a", "b"} and text with no NUL gives an empty list.
std::vector<std::string> HandoffSplitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
    parts.push_back(text.substr(start, nul - start));
  }
  return parts;
}

// The hand-off through ApplyUpdates, with the updater probe in the
// manager's executable folder and the packages on a fake feed.
class UpdateHandoffTest : public ::testing::Test {
 protected:
  // The probe binary is copied in under the updater's name so the manager spawns it; the sink is
  // attached here so every test sees log lines from its first call on.
  void SetUp() override {
    server_.ServeFolder(feed_);
    fs::create_directories(feed_);
    fs::copy_file(kestrune::testing::BinaryDir() / "bin" / "kestrune_updater_probe", Updater());
    Logger::Instance().AttachSink(&log_);
  }
  void TearDown() override {
    Logger::Instance().DetachSink(&log_);
    std::error_code ignored;
    // Removing the hold lets a probe still waiting on it finish, so the wait below can end.
    fs::remove(Probe("probe-hold"), ignored);
    // No updater is left behind, nor a zombie of one.
    if (manager_) {
      // Up to 500 polls of 20 ms, about 10 seconds.
      for (int i = 0; i < 500 && manager_->UpdaterRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_FALSE(manager_->UpdaterRunning());
    }
    siginfo_t info{};
    // WNOWAIT only looks: it finds an exited child without reaping it. A nonzero return (such as
    // having no children at all) or a zero si_pid means no zombie is waiting.
    const int waited = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE(waited != 0 || info.si_pid == 0) << "zombie " << info.si_pid;
  }

  // The manager spawns its updater from this name in its executable folder; the probe writes its
  // record files beside it, reached through Probe.
  fs::path Updater() const { return rig_.executable_folder / "KestruneUpdater"; }
  fs::path Probe(const char* name) const { return rig_.executable_folder / name; }

  // Writes the package bytes into the served feed folder and returns a version 2.0.0 component
  // whose URL points at the local server and whose digest matches those bytes, so it downloads and
  // validates; the type defaults to a plain replace.
  kestrune::update::Component Entry(kestrune::update::ComponentName name, const std::string& file,
                                    const std::string& bytes, const std::string& target,
                                    const std::string& type = "replace") {
    WriteFile(feed_ / file, bytes);
    kestrune::update::Component component;
    component.set_name(name);
    component.set_version("2.0.0");
    component.set_package_url("http://127.0.0.1:" + std::to_string(server_.Port()) + "/" + file);
    component.set_sha256(HandoffRawDigest(bytes));
    component.mutable_install()->set_target(target);
    component.mutable_install()->set_type(type);
    return component;
  }

  // Each call emplaces a new manager, dropping any earlier one, with the rig's services plus this
  // test's systemd-run path, the given plan pipe size and a fixed random value; that value shows
  // up in the scope unit name kestrune-updater-0123456789abcdef. Events are recorded into events_
  // before the plan runs.
  UpdateResult Apply(const std::vector<kestrune::update::Component>& components,
                     int plan_pipe_size = 0) {
    UpdateManagerServices services = rig_.Services();
    services.systemd_run = systemd_run_;
    services.plan_pipe_size = plan_pipe_size;
    services.next_random = [] { return std::uint64_t{0x0123456789abcdef}; };
    manager_.emplace(std::move(services));
    manager_->Subscribe([this](const UpdateEvent& event) { events_.push_back(event); });
    return manager_->ApplyUpdates(PlanOf(components), UpdateTrigger::Manual);
  }

  // Wraps each component in a ComponentUpdate, keeping their order, with nothing else of the plan
  // set.
  static UpdatePlan PlanOf(const std::vector<kestrune::update::Component>& components) {
    UpdatePlan plan;
    for (const auto& component : components) {
      ComponentUpdate entry;
      entry.component = component;
      plan.components.push_back(entry);
    }
    return plan;
  }

  // Waits for the probe to finish (real time: it is a process).
  bool ProbeDone() const {
    // 1000 polls of 10 ms: about 10 seconds before giving up.
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(Probe("probe-done"))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    for (const auto& entry : log_.Entries()) texts.push_back(entry.text);
    return texts;
  }
  // Matches whole captured lines only, not substrings.
  bool Logged(const std::string& text) const {
    for (const auto& line : LogTexts()) {
      if (line == text) return true;
    }
    return false;
  }

  // Writes a cgroup-v2 style line, 0::<path>, as this process's cgroup file under the rig's host
  // tree, so each case can place the manager in a different unit.
  void WriteCgroup(const std::string& unit_path) {
    WriteFile(rig_.temp / "host" / "proc" / std::to_string(::getpid()) / "cgroup",
              "0::" + unit_path + "\n");
  }

  kestrune::testing::UpdateTestRig rig_;
  kestrune::testing::FakeCloudServer server_;
  // Declared after rig_, so rig_.temp is already set when these paths are built; members
  // initialize in declaration order.
  fs::path feed_ = rig_.temp / "feed";
  fs::path systemd_run_ = rig_.temp / "systemd-run";
  kestrune::testing::CaptureLogSink log_;
  // Empty until Apply; TearDown only waits on an updater when a manager was made.
  std::optional<UpdateManager> manager_;
  std::vector<UpdateEvent> events_;
};

TEST_F(UpdateHandoffTest, TheUpdaterGetsItsArgumentsAndThePlanOnDescriptorThree) {
  // The updater package is the probe itself, so installing it over Updater() leaves the same probe
  // to be spawned.
  const std::string probe = ReadFile(Updater());
  const UpdateResult result =
      Apply({Entry(kestrune::update::UPDATER, "updater.bin", probe, "bin/KestruneUpdater"),
             Entry(kestrune::update::SERVICE, "service.bin", "service bytes", "bin/KestruneService"),
             Entry(kestrune::update::UI, "ui.zip", "ui bytes", "ui", "unzip-replace")});
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Update delegated to helper");
  ASSERT_TRUE(ProbeDone());

  const std::string updates = (rig_.data_folder / "updates").native();
  const std::string cache = updates + "/cache/";
  // Install targets resolve under the parent of the executable folder, e.g. bin/KestruneService
  // becomes <root>/bin/KestruneService.
  const std::string root = rig_.executable_folder.parent_path().native();
  const std::string log = (rig_.data_folder / "log" / "updater.log").native();
  EXPECT_EQ(HandoffSplitNul(ReadFile(Probe("probe-argv"))),
            (std::vector<std::string>{Updater().native(), "--plan-handle", "3", "--log", log,
                                      "--service", "KestruneService"}));
  // Only the standard three and the plan descriptor reach the child; any other inherited
  // descriptor would show in this list.
  EXPECT_EQ(ReadFile(Probe("probe-fds")), "0 1 2 3");
  EXPECT_TRUE(Logged("Spawning updater: \"" + Updater().native() + "\" --plan-handle 3 --log \"" +
                     log + "\" --service KestruneService"));

  // The updater entry was installed first; the blob holds the other two.
  const auto u32 = [](std::uint32_t v) {
    // Little-endian, low byte first: u32(1) is 01 00 00 00.
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // Length-prefixed string: text("2.0.0") is 05 00 00 00 followed by the five characters.
  const auto text = [&](const std::string& s) { return u32(static_cast<std::uint32_t>(s.size())) + s; };
  // The blob carries the digest as hex text, unlike the raw bytes in the manifest.
  const auto hex = [](const std::string& bytes) {
    return kestrune::platform::Sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  // Records keep the plan's order once the updater entry is taken out: the service entry, then the
  // ui entry, each with absolute paths and its package under updates/cache.
  const std::string golden =
      "KRUP" + u32(1) + text(updates) + text(updates) + text(updates) + u32(2) +
      u32(2) + '\0' + text(cache + "service.bin") + text(root + "/bin/KestruneService") +
      text(hex("service bytes")) + text("2.0.0") + u32(0) + u32(0) + u32(0) +
      u32(4) + '\1' + text(cache + "ui.zip") + text(root + "/ui") + text(hex("ui bytes")) +
      text("2.0.0") + u32(0) + u32(0) + u32(0);
  EXPECT_EQ(ReadFile(Probe("probe-plan")), golden);

  // The last event is the non-terminal hand-over, after "Ready to stop
  // services".
  ASSERT_GE(events_.size(), 2u);
  const UpdateEvent& last = events_.back();
  EXPECT_EQ(last.stage, UpdateStage::StoppingServices);
  EXPECT_EQ(last.message, "Delegated update to helper");
  EXPECT_DOUBLE_EQ(last.progress, 0.9);
  EXPECT_FALSE(last.terminal);
  EXPECT_EQ(last.component_id, "");
  EXPECT_EQ(events_[events_.size() - 2].message, "Ready to stop services");
}

TEST_F(UpdateHandoffTest, UnderTheBootUnitTheUpdaterRunsInAScopeOfItsOwn) {
  // A shell script at the systemd-run path: it records each argument on its own line in
  // <script>.args, skips past "--" and execs the rest, so the probe still runs and writes its
  // records.
  WriteFile(systemd_run_,
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > \"$0.args\"\n"
            "while [ \"$1\" != \"--\" ]; do shift; done\n"
            "shift\n"
            "exec \"$@\"\n");
  // owner_all includes execute, so the manager can run the script.
  fs::permissions(systemd_run_, fs::perms::owner_all);
  const std::string log = (rig_.data_folder / "log" / "updater.log").native();

  // Only the service's own unit gets a separate scope; another service or a user session runs the
  // updater directly.
  const struct {
    const char* cgroup;
    bool scoped;
  } cases[] = {
      {"/system.slice/KestruneService.service", true},
      {"/system.slice/other.service", false},
      {"/user.slice/user-1000.slice/session-2.scope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup);
    WriteCgroup(c.cgroup);
    // Records from the previous case are removed, so each case's checks see only its own run.
    fs::remove(Probe("probe-done"));
    fs::remove(systemd_run_.native() + ".args");
    const UpdateResult result =
        Apply({Entry(kestrune::update::LHM, "lhm.bin", "lhm bytes", "bin/LHM/KestruneLHMService")});
    EXPECT_TRUE(result.success) << result.message;
    ASSERT_TRUE(ProbeDone());
    EXPECT_EQ(ReadFile(Probe("probe-fds")), "0 1 2 3");
    const auto blob = ReadPlanBlob(ReadFile(Probe("probe-plan")));
    ASSERT_TRUE(blob.has_value());
    ASSERT_EQ(blob->records.size(), 1u);
    // An LHM component stops both product services, as its plan record shows.
    EXPECT_EQ(blob->records[0].stop_services,
              (std::vector<std::string>{"KestruneService", "KestruneLHMService"}));
    EXPECT_EQ(fs::exists(systemd_run_.native() + ".args"), c.scoped);
    if (c.scoped) {
      // The fixed random value names the unit; the arguments after "--" are the same as in a
      // direct spawn.
      EXPECT_EQ(ReadFile(systemd_run_.native() + ".args"),
                "--scope\n--quiet\n--collect\n--unit=kestrune-updater-0123456789abcdef\n--\n" +
                    Updater().native() + "\n--plan-handle\n3\n--log\n" + log +
                    "\n--service\nKestruneService\n");
    }
    // Waits for this case's updater to end before the next Apply replaces the manager.
    for (int i = 0; i < 500 && manager_->UpdaterRunning(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

TEST_F(UpdateHandoffTest, AMissingUpdaterFailsTheRunAndLeavesNoDescriptorOpen) {
  // With no updater to spawn, the run gets as far as "Ready to stop services" and then fails.
  fs::remove(Updater());
  // Each run fetches from a feed server of its own, gone (its threads
  // joined, its sockets closed) when the run returns.
  const auto run = [this] {
    kestrune::testing::FakeCloudServer own_feed;
    own_feed.ServeFolder(feed_);
    kestrune::update::Component service =
        Entry(kestrune::update::SERVICE, "service.bin", "service bytes", "bin/KestruneService");
    service.set_package_url("http://127.0.0.1:" + std::to_string(own_feed.Port()) + "/service.bin");
    return Apply({service});
  };
  // The first run opens what the process keeps for good; the second shows
  // that the hand-off leaves nothing open: no end of its pipe, no file.
  run();
  events_.clear();
  // Snapshot taken after the warm-up run, so only descriptors left by the second run would differ.
  const std::vector<int> descriptors = kestrune::testing::OwnOpenDescriptors();
  const UpdateResult result = run();
  EXPECT_EQ(kestrune::testing::OwnOpenDescriptors(), descriptors);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to start updater");
  EXPECT_TRUE(Logged("Failed to spawn KestruneUpdater.exe"));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().stage, UpdateStage::Failed);
  EXPECT_EQ(events_.back().message, "Failed to start updater");
  EXPECT_EQ(events_.back().component_id, "");
  EXPECT_TRUE(events_.back().terminal);
  EXPECT_EQ(events_[events_.size() - 2].message, "Ready to stop services");
  // A failed spawn leaves nothing marked running, so a later update is not held off.
  EXPECT_FALSE(manager_->UpdaterRunning());
}

// While a spawned updater works, no other update starts, in-process or
// handed off; once it has ended, the next check reaps it and the next
// update runs.
TEST_F(UpdateHandoffTest, AWorkingUpdaterHoldsOffUpdatesAndTheNextCheckReapsIt) {
  // probe-hold keeps the probe running until removed, holding the update lock.
  WriteFile(Probe("probe-hold"), "");
  WriteFile(feed_ / "manifest.pb", "");  // an empty manifest: nothing newer
  // Signed with the test feed key, so the later CheckForUpdates accepts the empty manifest.
  WriteFile(feed_ / "manifest.pb.sig", kestrune::testing::FeedSigningKey::Feed().Sign(""));
  // CheckForUpdates finds the feed through this variable.
  rig_.environment.Set("KESTRUNE_FEED_ROOT",
                       "http://127.0.0.1:" + std::to_string(server_.Port()) + "/");
  const kestrune::update::Component service =
      Entry(kestrune::update::SERVICE, "service.bin", "service bytes", "bin/KestruneService");
  const kestrune::update::Component ui =
      Entry(kestrune::update::UI, "ui.zip", "ui bytes", "ui", "unzip-replace");
  ASSERT_TRUE(Apply({service}).success);
  ASSERT_TRUE(ProbeDone());

  events_.clear();
  log_.Clear();
  // Both a component of another kind and the same component again are refused.
  for (const auto& component : {ui, service}) {
    const UpdateResult refused = manager_->ApplyUpdates(PlanOf({component}), UpdateTrigger::Manual);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, "Another update is already running");
  }
  // Refusals publish no events, only one WARN line each.
  EXPECT_TRUE(events_.empty());
  std::size_t refusals = 0;
  for (const auto& entry : log_.Entries()) {
    if (entry.level == LogLevel::WARN && entry.text == "Another update is already running") {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 2u);
  EXPECT_EQ(server_.RequestCount(), 1u);  // the first run's package only

  // Let go, the updater ends and stays a zombie until someone waits for it.
  fs::remove(Probe("probe-hold"));
  siginfo_t ended{};
  // Polls up to about 10 s for the probe to exit; WNOWAIT leaves it unreaped so the check below
  // has something to reap.
  for (int i = 0; i < 1000 && ended.si_pid == 0; ++i) {
    ASSERT_EQ(::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    if (ended.si_pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(ended.si_pid, 0);
  // A check for updates reaps the ended updater; it must also succeed over the empty signed
  // manifest.
  ASSERT_TRUE(manager_->CheckForUpdates(true).has_value());
  siginfo_t after{};
  const int waited =
      ::waitid(P_PID, static_cast<id_t>(ended.si_pid), &after, WEXITED | WNOHANG | WNOWAIT);
  // errno is read at once, before any gtest macro can change it.
  const int error = errno;
  EXPECT_EQ(waited, -1);
  EXPECT_EQ(error, ECHILD);  // reaped: no such child any more

  fs::remove(Probe("probe-done"));
  events_.clear();
  // With the updater reaped, the lock is free and the same plan is handed off again.
  const UpdateResult next = manager_->ApplyUpdates(PlanOf({service}), UpdateTrigger::Manual);
  EXPECT_TRUE(next.success) << next.message;
  EXPECT_TRUE(ProbeDone());
}

TEST_F(UpdateHandoffTest, APlanLargerThanThePipeReachesTheUpdaterWhole) {
  kestrune::update::Component service =
      Entry(kestrune::update::SERVICE, "service.bin", "service bytes", "bin/KestruneService");
  // 20000 extra characters make the serialized plan far larger than the 4096-byte pipe asked for
  // below, so the manager must write it in several pieces while the updater reads.
  service.set_version("2.0.0+" + std::string(20000, '7'));
  const UpdateResult result = Apply({service}, 4096);
  EXPECT_TRUE(result.success) << result.message;
  ASSERT_TRUE(ProbeDone());
  const auto blob = ReadPlanBlob(ReadFile(Probe("probe-plan")));
  ASSERT_TRUE(blob.has_value());
  ASSERT_EQ(blob->records.size(), 1u);
  // The version arriving whole shows no piece was lost or reordered.
  EXPECT_EQ(blob->records[0].version, service.version());
}

TEST_F(UpdateHandoffTest, AnUpdaterThatEndsUnreadFailsTheRun) {
  // probe-exit-unread makes the probe exit without reading the plan, so the manager's write meets
  // a closed pipe.
  WriteFile(Probe("probe-exit-unread"), "");
  kestrune::update::Component service =
      Entry(kestrune::update::SERVICE, "service.bin", "service bytes", "bin/KestruneService");
  service.set_version("2.0.0+" + std::string(20000, '7'));  // more than the pipe holds
  const UpdateResult result = Apply({service}, 4096);
  // SIGPIPE is at its default action here: this process would have ended.
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Updater delegation failed");
  EXPECT_TRUE(Logged("Failed to write the update plan to the updater (Broken pipe)"))
      << ::testing::PrintToString(LogTexts());
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().stage, UpdateStage::Failed);
  EXPECT_EQ(events_.back().message, "Updater delegation failed");
  EXPECT_TRUE(events_.back().terminal);
}

}  // namespace
}  // namespace Kestrune
