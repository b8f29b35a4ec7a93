// Self-update in the running service: a copy of the bin folder as the
// installation, a feed on a loopback fake server, and the update routes
// driven as the web UI would, with clients listening on both event streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "Core/platform/files/registry_store.h"
#include "Core/service-engine/update/update_registry.h"
#include "tests/Core/service-engine/update/feed_builder.h"
#include "tests/Core/service-engine/update/feed_signing_key.h"
#include "tests/e2e/bin_folder_copy.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every entry below `root` by relative path: a folder as "dir", a link as
// its target, a file as its inode, size, mode and change time. A file
// rewritten in place changes its change time and one replaced by a rename
// its inode, so two snapshots compare equal exactly when nothing was added,
// removed or written; hashing instead would read the installation's large
// sanitizer builds for seconds per snapshot.
std::map<std::string, std::string> UpdateTreeSnapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    struct stat info {};
    if (entry.is_symlink()) {
      out[relative] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[relative] = "dir";
    } else if (::lstat(entry.path().c_str(), &info) == 0) {
      out[relative] = std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
                      std::to_string(info.st_mode) + " " + std::to_string(info.st_ctim.tv_sec) +
                      "." + std::to_string(info.st_ctim.tv_nsec);
    } else {
      out[relative] = "unreadable";
    }
  }
  return out;
}

// One message of an event stream: its name ("" when unnamed) and data.
struct UpdateStreamBlock {
  std::string name;
  std::string data;
};

// The stream's messages with data, in arrival order (heartbeat comments
// and the retry hint left out).
std::vector<UpdateStreamBlock> UpdateStreamBlocks(const std::string& stream) {
  std::vector<UpdateStreamBlock> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = stream.find("\n\n", at);
    if (end == std::string::npos) break;
    UpdateStreamBlock block;
    for (const auto& line : Lines(stream.substr(at, end - at))) {
      if (line.rfind("event: ", 0) == 0) block.name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) block.data += line.substr(6);
    }
    at = end + 2;
    if (!block.data.empty()) out.push_back(std::move(block));
  }
  return out;
}

// The JSON payloads of the stream's messages named `name` ("" for the
// unnamed ones), in arrival order.
std::vector<Json::Value> UpdateStreamMessages(const std::string& stream, const std::string& name) {
  std::vector<Json::Value> out;
  for (const auto& block : UpdateStreamBlocks(stream)) {
    if (block.name != name) continue;
    if (auto parsed = ParseJson(block.data)) out.push_back(*parsed);
  }
  return out;
}

// True once a terminal update event (named "update") has arrived.
bool UpdateStreamHasTerminal(const std::string& stream) {
  for (const auto& event : UpdateStreamMessages(stream, "update")) {
    if (event["terminal"].asBool()) return true;
  }
  return false;
}

// The installation T/inst (the build layout: T/inst/bin with the web UI in
// bin/ui), the feed T/feed served on 127.0.0.1, and the service running
// from the installation with the feed as its only root; the desktop
// stand-in runs and both event streams are listened to.
class UpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    feed_server_.ServeFolder(feed_.Folder());
    ServiceRunnerOptions options;
    options.bin_dir = install_.Bin();
    options.extra_environment = {
        {"KESTRUNE_FEED_ROOT", "http://127.0.0.1:" + std::to_string(feed_server_.Port()) + "/"}};
    runner_ = std::make_unique<ServiceRunner>(options);
    kestrune::testing::FeedSigningKey::Feed().InstallIn(runner_->Product());
    platform::RegistryStore store(runner_->Product());
    ASSERT_TRUE(store.WriteString(platform::RegistryHive::LocalMachine,
                                  ::Kestrune::kUpdateComponentsKey, "DLLS", "1.0.0"));

    platform::SpawnRequest desktop;
    desktop.program = install_.Bin() / "Kestrune";
    desktop.argv = {desktop.program.string()};
    desktop.envp = platform::EnvironmentWith({});
    ASSERT_EQ(platform::ChildProcess::Spawn(desktop, desktop_), 0);

    service_pid_ = runner_->StartForeground();
    port_ = runner_->WaitForHttp(seconds(30));
    ASSERT_GT(port_, 0) << runner_->ReadLog("service_main");
    const HttpAnswer first_run = FirstRun(port_);
    ASSERT_EQ(first_run.status, 200) << first_run.body << runner_->ReadLog("http_server");
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (companions_.empty() && std::chrono::steady_clock::now() < deadline) {
      companions_ = ServiceRunner::CompanionsOf(service_pid_);
      if (companions_.empty()) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_FALSE(companions_.empty()) << runner_->ReadLog("service_main");

    update_events_ = std::make_unique<StreamListener>(port_, "/api/update/events");
    live_events_ = std::make_unique<StreamListener>(port_, "/api/stream");
    ASSERT_TRUE(update_events_->WaitFor(
        [](const std::string& s) { return s.find("event: snapshot\n") != std::string::npos; },
        seconds(10)))
        << update_events_->Received();
  }

  void TearDown() override {
    update_events_.reset();
    live_events_.reset();
    // The service running now: the one started here, or the one an
    // update started in its place.
    if (const pid_t running = runner_->ServicePid(); service_pid_ > 0 && running > 0) {
      EXPECT_EQ(runner_->Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
      EXPECT_EQ(ServiceRunner::WaitForExit(running, seconds(60)), 0);
    }
    if (desktop_.valid() && !desktop_.ExitCode()) {
      desktop_.Kill();
      desktop_.WaitForExit(seconds(10));
    }
  }

  fs::path InstallRoot() const { return install_.Bin().parent_path(); }

  // The update record in the store: the installed versions and the time of
  // the last update, one "name=text" line each. (Other parts of the
  // service write their own keys of the same hive meanwhile.)
  std::vector<std::string> UpdateRecordSnapshot() const {
    platform::RegistryStore store(runner_->Product());
    std::vector<std::string> out;
    for (const auto& value :
         store.ReadKeyValues(platform::RegistryHive::LocalMachine, ::Kestrune::kUpdateComponentsKey)
             .values) {
      out.push_back(value.name + "=" + value.value.text);
    }
    const auto updated_at = store.ReadValue(platform::RegistryHive::LocalMachine,
                                            ::Kestrune::kUpdateBaseKey,
                                            ::Kestrune::kUpdatedAtValue);
    out.push_back("UpdatedAt=" + (updated_at ? updated_at->text : std::string("<absent>")));
    return out;
  }

  std::optional<HttpAnswer> Post(const std::string& path) {
    return HttpRequest(port_, "POST", path, "", {}, seconds(60));
  }

  // The first terminal update event after the stream's first `from` bytes
  // (null until one arrives or after `timeout`).
  Json::Value TerminalUpdateEvent(std::size_t from, std::chrono::milliseconds timeout) {
    const auto after = [from](const std::string& s) { return s.substr(std::min(from, s.size())); };
    update_events_->WaitFor(
        [&after](const std::string& s) { return UpdateStreamHasTerminal(after(s)); }, timeout);
    for (const auto& event : UpdateStreamMessages(after(update_events_->Received()), "update")) {
      if (event["terminal"].asBool()) return event;
    }
    return Json::Value();
  }

  // Posts the apply and returns the run's terminal event. The update slot
  // is freed just after a run's terminal event goes out, so an apply posted
  // at once after the last run may still be refused as overlapping (a WARN
  // line, no event); that refusal is retried.
  Json::Value ApplyUntilTerminal() {
    constexpr const char* kOverlap = "Another update is already running";
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int overlaps = CountLines(runner_->ReadLog("service_engine"), kOverlap);
      const std::size_t from = update_events_->Received().size();
      const auto apply = Post("/api/update/apply");
      if (!apply) return Json::Value();
      EXPECT_EQ(apply->status, 200) << apply->body;
      EXPECT_EQ(ParseJson(apply->body).value_or(Json::Value())["status"].asString(), "started");
      const auto deadline = std::chrono::steady_clock::now() + seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        const Json::Value terminal = TerminalUpdateEvent(from, milliseconds(100));
        if (!terminal.isNull()) return terminal;
        if (CountLines(runner_->ReadLog("service_engine"), kOverlap) > overlaps) break;
      }
    }
    return Json::Value();
  }

  // Posts the apply of a plan that goes to the updater; true once the
  // hand-off has been announced.
  bool ApplyThroughTheUpdater() {
    const auto apply = Post("/api/update/apply");
    if (!apply || apply->status != 200) return false;
    return update_events_->WaitFor(
        [](const std::string& s) {
          return s.find("Delegated update to helper") != std::string::npos;
        },
        seconds(60));
  }

  BinFolderCopy install_;
  testing::TempDir feed_root_{"kestrune-feed"};
  testing::FeedBuilder feed_{feed_root_.path() / "feed"};
  testing::FakeCloudServer feed_server_;
  std::unique_ptr<ServiceRunner> runner_;
  platform::ChildProcess desktop_;
  pid_t service_pid_ = 0;
  int port_ = 0;
  std::vector<pid_t> companions_;
  std::unique_ptr<StreamListener> update_events_;
  std::unique_ptr<StreamListener> live_events_;
};

// One refused update: the feed it needs, the terminal failure it must end
// with, and what the feed must not have been asked for.
struct UpdateRefusalRow {
  const char* name;
  std::function<void(testing::FeedBuilder&, testing::FakeCloudServer&)> feed;
  std::string failure;
  std::string never_requested;  // a feed path, or "" when anything may be
  std::string never_cached;     // a file name the updates cache must not hold
};

// The paths the feed was asked for, queries dropped.
std::vector<std::string> UpdateFeedPaths(const testing::FakeCloudServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.Requests()) {
    out.push_back(request.target.substr(0, request.target.find('?')));
  }
  return out;
}

// A UI entry "unzip-replace" into "ui" with the id "ui-main".
kestrune::update::Component& UpdateUiEntry(testing::FeedBuilder& feed, const std::string& url,
                                           const std::string& zip) {
  auto& ui = feed.Add(kestrune::update::UI, "1.1.0", url, zip);
  ui.set_id("ui-main");
  ui.mutable_install()->set_type("unzip-replace");
  ui.mutable_install()->set_target("ui");
  ui.mutable_install()->set_reload_ui(true);
  return ui;
}

TEST_F(UpdateE2eTest, RefusedUpdatesFailWithTheirReasonAndChangeNothing) {
  const std::string good_zip =
      testing::ZipBuilder().File("index.html", "<html>new</html>").Build();
  const auto flip_digest = [](kestrune::update::Component& entry) {
    (*entry.mutable_sha256())[0] = static_cast<char>(entry.sha256()[0] ^ 0x01);
  };
  // A service entry, which the updater would carry out.
  const auto service_entry = [](testing::FeedBuilder& feed) -> kestrune::update::Component& {
    auto& service = feed.Add(kestrune::update::SERVICE, "2.0.0", "service/KestruneService",
                             "not the service");
    service.set_id("service-main");
    service.mutable_install()->set_type("replace");
    service.mutable_install()->set_target("bin/KestruneService");
    return service;
  };
  const std::vector<UpdateRefusalRow> rows = {
      {"bad digest",
       [&](testing::FeedBuilder& feed, testing::FakeCloudServer&) {
         flip_digest(UpdateUiEntry(feed, "ui/ui-1.1.0.zip", good_zip));
       },
       "SHA256 mismatch for component ui-main", "", ""},
      {"longer than its declared size",
       [&](testing::FeedBuilder& feed, testing::FakeCloudServer&) {
         UpdateUiEntry(feed, "ui/long-1.1.0.zip", good_zip).set_size(good_zip.size() - 1);
       },
       "Package size mismatch for component ui-main", "", "long-1.1.0.zip"},
      {"truncated download",
       [&](testing::FeedBuilder& feed, testing::FakeCloudServer& server) {
         UpdateUiEntry(feed, "ui/cut-1.1.0.zip", good_zip);
         testing::ScriptedHttpAnswer cut(200, good_zip);
         cut.form = testing::ScriptedHttpAnswer::Form::kHalfThenClose;
         server.Answer("GET", "/ui/cut-1.1.0.zip", cut);
       },
       "Package not found for component ui-main", "", "cut-1.1.0.zip"},
      {"zip entry leaving its folder",
       [&](testing::FeedBuilder& feed, testing::FakeCloudServer&) {
         UpdateUiEntry(feed, "ui/escape-1.1.0.zip",
                       testing::ZipBuilder()
                           .File("index.html", "<html>new</html>")
                           .File("../escaped.txt", "outside")
                           .Build());
       },
       "Failed to apply payload for component ui-main", "", ""},
      {"target above the installation",
       [&](testing::FeedBuilder& feed, testing::FakeCloudServer&) {
         UpdateUiEntry(feed, "ui/above-1.1.0.zip", good_zip)
             .mutable_install()
             ->set_target("../outside");
       },
       "Install target not allowed for component ui-main", "/ui/above-1.1.0.zip", ""},
      {"system target",
       [&](testing::FeedBuilder& feed, testing::FakeCloudServer&) {
         UpdateUiEntry(feed, "ui/etc-1.1.0.zip", good_zip)
             .mutable_install()
             ->set_target("/etc/kestrune-ui");
       },
       "Install target not allowed for component ui-main", "/ui/etc-1.1.0.zip", ""},
      {"foreign service",
       [&](testing::FeedBuilder& feed, testing::FakeCloudServer&) {
         UpdateUiEntry(feed, "ui/ssh-1.1.0.zip", good_zip)
             .mutable_install()
             ->add_stop_services("ssh");
       },
       "Service not allowed for component ui-main", "/ui/ssh-1.1.0.zip", ""},
      {"service package with a bad digest",
       [&](testing::FeedBuilder& feed, testing::FakeCloudServer&) {
         flip_digest(service_entry(feed));
       },
       "SHA256 mismatch", "", ""},
      {"service package longer than its declared size",
       [&](testing::FeedBuilder& feed, testing::FakeCloudServer&) {
         service_entry(feed).set_size(4);
       },
       "Package size mismatch", "", ""},
  };

  const auto tree_before = UpdateTreeSnapshot(InstallRoot());
  const auto record_before = UpdateRecordSnapshot();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    feed_.Manifest().clear_components();
    auto& dlls = feed_.Add(kestrune::update::DLLS, "1.0.0", "dlls/dlls.zip", "dlls");
    dlls.mutable_install()->set_type("unzip-replace");
    dlls.mutable_install()->set_target("bin");
    row.feed(feed_, feed_server_);
    feed_.Write();

    const auto check = Post("/api/update/check");
    ASSERT_TRUE(check);
    ASSERT_EQ(check->status, 200) << check->body;
    const Json::Value plan = ParseJson(check->body).value_or(Json::Value())["updates"];
    EXPECT_EQ(plan["channel"].asString(), "stable") << check->body;
    ASSERT_EQ(plan["components"].size(), 1u) << check->body;  // DLLS is current

    const Json::Value terminal = ApplyUntilTerminal();
    EXPECT_EQ(terminal["stage"].asString(), "failed") << update_events_->Received();
    EXPECT_EQ(terminal["message"].asString(), row.failure);

    // Staging folders go once the run has ended; give that a moment.
    const auto settle = std::chrono::steady_clock::now() + seconds(10);
    while (UpdateTreeSnapshot(InstallRoot()) != tree_before &&
           std::chrono::steady_clock::now() < settle) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(UpdateTreeSnapshot(InstallRoot()), tree_before);
    EXPECT_EQ(UpdateRecordSnapshot(), record_before);
    EXPECT_EQ(runner_->ServicePid(), service_pid_);
    EXPECT_EQ(ServiceRunner::CompanionsOf(service_pid_), companions_);
    EXPECT_FALSE(desktop_.ExitCode());
    if (!row.never_requested.empty()) {
      const auto paths = UpdateFeedPaths(feed_server_);
      EXPECT_EQ(std::count(paths.begin(), paths.end(), row.never_requested), 0);
    }
    if (!row.never_cached.empty() && fs::exists(runner_->Product() / "updates")) {
      for (const auto& entry : fs::recursive_directory_iterator(runner_->Product() / "updates")) {
        EXPECT_EQ(entry.path().filename().string().find(row.never_cached), std::string::npos)
            << entry.path();
      }
    }
  }
  EXPECT_FALSE(fs::exists(runner_->LogFile("updater")));
  EXPECT_EQ(runner_->ReadLog("service_engine").find("Spawning updater"), std::string::npos);
}

// The manifest is believed for its signature alone: unsigned, or signed by
// a key nobody installed, the check fails and nothing is fetched; once the
// publisher's key is installed (while the service runs) the same feed
// installs.
TEST_F(UpdateE2eTest, OnlyAFeedSignedByAnInstalledKeyIsInstalled) {
  fs::remove_all(runner_->Product() / "config" / "update-keys");
  const testing::FeedSigningKey publisher;
  const std::string zip = testing::ZipBuilder().File("index.html", "<html>signed</html>").Build();
  UpdateUiEntry(feed_, "ui/signed-1.1.0.zip", zip);
  const auto tree_before = UpdateTreeSnapshot(InstallRoot());
  const auto record_before = UpdateRecordSnapshot();

  const struct {
    const char* name;
    std::function<void()> write;
    std::string error;
  } refused[] = {
      {"unsigned", [&] { feed_.WriteUnsigned(); }, "No trusted update key: update checks are off"},
      {"no key installed", [&] { feed_.WriteSignedBy(publisher); },
       "No trusted update key: update checks are off"},
      {"signed by a key that is not installed",
       [&] {
         testing::FeedSigningKey::Feed().InstallIn(runner_->Product(), "other.pem");
         feed_.WriteSignedBy(publisher);
       },
       "Manifest signature invalid"},
      {"unsigned beside an installed key", [&] { feed_.WriteUnsigned(); },
       "Manifest signature missing"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    row.write();
    const int errors_before = CountLines(runner_->ReadLog("service_engine"), row.error);
    const auto check = Post("/api/update/check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->body.find("ui/signed-1.1.0.zip"), std::string::npos) << check->body;
    EXPECT_EQ(CountLines(runner_->ReadLog("service_engine"), row.error), errors_before + 1)
        << runner_->ReadLog("service_engine");
    EXPECT_NE(check->body.find("\"components\":[]"), std::string::npos) << check->body;
    const auto apply = Post("/api/update/apply");  // checks again, and finds no plan
    ASSERT_TRUE(apply);
    EXPECT_EQ(apply->status, 400) << apply->body;
  }
  const auto paths = UpdateFeedPaths(feed_server_);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/ui/signed-1.1.0.zip"), 0);
  EXPECT_EQ(UpdateTreeSnapshot(InstallRoot()), tree_before);
  EXPECT_EQ(UpdateRecordSnapshot(), record_before);

  publisher.InstallIn(runner_->Product(), "publisher.pem");
  feed_.WriteSignedBy(publisher);
  const auto check = Post("/api/update/check");
  ASSERT_TRUE(check);
  EXPECT_NE(check->body.find("ui/signed-1.1.0.zip"), std::string::npos) << check->body;
  const Json::Value terminal = ApplyUntilTerminal();
  EXPECT_EQ(terminal["stage"].asString(), "completed") << update_events_->Received();
  EXPECT_EQ(testing::ReadFile(InstallRoot() / "ui" / "index.html"), "<html>signed</html>");
}

// A web UI the service accepts as one: its page names two assets that exist.
std::string UpdateUiZip(const std::string& marker) {
  return testing::ZipBuilder()
      .File("index.html", "<html><head><script src=\"/assets/index-b2.js\"></script>"
                          "<link href=\"/assets/index-b2.css\"></head><body>" +
                              marker + "</body></html>")
      .File("assets/index-b2.js", "console.log(1);")
      .File("assets/index-b2.css", "body{}")
      .Build();
}

// A progress as the shortest decimal ("0", "0.2", "0.75").
std::string UpdateProgressText(double progress) {
  std::ostringstream out;
  out << progress;
  return out.str();
}

// Each named message of the update stream is followed at once by its
// unnamed copy, the way the generic message listener of a page gets it.
bool UpdateEventsHaveUnnamedCopies(const std::string& stream) {
  const auto blocks = UpdateStreamBlocks(stream);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].name.empty()) continue;
    if (i + 1 == blocks.size() || !blocks[i + 1].name.empty() ||
        blocks[i + 1].data != blocks[i].data) {
      return false;
    }
  }
  return true;
}

TEST_F(UpdateE2eTest, UiAndDesktopAreUpdatedInProcessWhileThePageStaysServed) {
  const std::string new_marker = "new-ui-1.1.0";
  auto& ui = feed_.Add(kestrune::update::UI, "1.1.0", "ui/ui.zip", UpdateUiZip(new_marker));
  ui.mutable_install()->set_type("unzip-replace");
  ui.mutable_install()->set_target("ui");
  ui.mutable_install()->set_reload_ui(true);
  const std::string desktop_bytes = "desktop package 1.1.0";
  auto& desktop = feed_.Add(kestrune::update::DESKTOP, "1.1.0", "desktop/Kestrune", desktop_bytes);
  desktop.mutable_install()->set_type("replace");
  desktop.mutable_install()->set_target("bin/Kestrune");
  auto& dlls = feed_.Add(kestrune::update::DLLS, "1.0.0", "dlls/dlls.zip", "dlls");
  dlls.mutable_install()->set_type("unzip-replace");
  dlls.mutable_install()->set_target("bin");
  feed_.Write();
  const std::string old_desktop = testing::ReadFile(install_.Bin() / "Kestrune");
  const auto old_page = HttpRequest(port_, "GET", "/");
  ASSERT_TRUE(old_page && old_page->status == 200);
  ASSERT_EQ(old_page->body.find(new_marker), std::string::npos);

  const auto check = Post("/api/update/check");
  ASSERT_TRUE(check && check->status == 200);
  const Json::Value components =
      ParseJson(check->body).value_or(Json::Value())["updates"]["components"];
  ASSERT_EQ(components.size(), 2u) << check->body;
  EXPECT_EQ(components[0]["name"].asString(), "UI");
  EXPECT_EQ(components[1]["name"].asString(), "Desktop");
  for (const auto& component : components) {
    EXPECT_EQ(component["installedVersion"].asString(), "") << component;
    EXPECT_EQ(component["availableVersion"].asString(), "1.1.0") << component;
  }

  // A page open during the update: every load must be answered.
  std::atomic<bool> polling{true};
  std::vector<int> page_statuses;
  std::thread poller([&] {
    while (polling.load()) {
      const auto page = HttpRequest(port_, "GET", "/", "", {}, seconds(5));
      page_statuses.push_back(page ? page->status : 0);
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  const std::size_t seen_before = update_events_->Received().size();
  const auto apply = Post("/api/update/apply");
  const Json::Value terminal = TerminalUpdateEvent(seen_before, seconds(60));
  polling = false;
  poller.join();
  ASSERT_TRUE(apply && apply->status == 200);
  EXPECT_EQ(terminal["stage"].asString(), "completed") << update_events_->Received();
  EXPECT_EQ(terminal["message"].asString(), "Update completed successfully");
  ASSERT_FALSE(page_statuses.empty());
  EXPECT_EQ(std::count(page_statuses.begin(), page_statuses.end(), 200),
            static_cast<std::ptrdiff_t>(page_statuses.size()));

  // The run's steps as the stream gave them, the download reports (whose
  // texts carry byte counts) left out.
  const std::string stream = update_events_->Received().substr(seen_before);
  std::vector<std::string> steps;
  for (const auto& event : UpdateStreamMessages(stream, "update")) {
    const std::string message = event["message"].asString();
    if (event["stage"].asString() == "downloading" && message.rfind("Download", 0) == 0) continue;
    steps.push_back(event["stage"].asString() + "|" + message + "|" +
                    event["componentId"].asString() + "|" +
                    UpdateProgressText(event["progress"].asDouble()) + "|" +
                    (event["terminal"].asBool() ? "end" : ""));
  }
  const std::vector<std::string> expected = {
      "checking|Manual update requested||0|",
      "preparing|Preparing manual update||0|",
      "downloading|Validating update package (UI)|UI|0|",
      "downloading|Package fetched: ui.zip|UI|1|",
      "applying|Component updated to 1.1.0 (UI)|UI|0.75|",
      "applying|Component update complete (UI)|UI|1|",
      "downloading|Validating update package (Desktop)|Desktop|0.5|",
      "downloading|Package fetched: Kestrune|Desktop|1|",
      "stoppingServices|Stopping desktop application (Desktop)|Desktop|0.2|",
      "applying|Component updated to 1.1.0 (Desktop)|Desktop|0.75|",
      "applying|Component update complete (Desktop)|Desktop|1|",
      "completed|Update completed successfully||1|end",
  };
  EXPECT_EQ(steps, expected) << stream;
  EXPECT_TRUE(UpdateEventsHaveUnnamedCopies(update_events_->Received()));

  // The reload notice: the page served from then on is the new one, on
  // the update stream as "control" and unnamed on the live stream.
  ASSERT_TRUE(update_events_->WaitFor(
      [](const std::string& s) { return s.find("event: control\n") != std::string::npos; },
      seconds(10)));
  const auto controls = UpdateStreamMessages(update_events_->Received(), "control");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0]["type"].asString(), "uiReload");
  const auto new_page = HttpRequest(port_, "GET", "/");
  ASSERT_TRUE(new_page);
  EXPECT_EQ(new_page->status, 200);
  EXPECT_NE(new_page->body.find(new_marker), std::string::npos) << new_page->body;
  EXPECT_TRUE(live_events_->WaitFor(
      [](const std::string& s) {
        for (const auto& message : UpdateStreamMessages(s, "")) {
          if (message["type"].asString() == "uiReload") return true;
        }
        return false;
      },
      seconds(10)))
      << live_events_->Received();

  // The files: the UI in <install>/ui, the build layout's copy gone, the
  // desktop program ended and replaced with its old bytes beside it.
  EXPECT_NE(testing::ReadFile(InstallRoot() / "ui" / "index.html").find(new_marker),
            std::string::npos);
  EXPECT_FALSE(fs::exists(install_.Bin() / "ui"));
  EXPECT_TRUE(desktop_.WaitForExit(seconds(10)));
  EXPECT_EQ(testing::ReadFile(install_.Bin() / "Kestrune"), desktop_bytes);
  EXPECT_EQ(testing::ReadFile(install_.Bin() / "Kestrune.bak"), old_desktop);

  // The record and the cache.
  platform::RegistryStore store(runner_->Product());
  const auto recorded = [&store](const char* key, const char* name) {
    const auto value = store.ReadValue(platform::RegistryHive::LocalMachine, key, name);
    return value ? value->text : std::string("<absent>");
  };
  EXPECT_EQ(recorded(::Kestrune::kUpdateComponentsKey, "UI"), "1.1.0");
  EXPECT_EQ(recorded(::Kestrune::kUpdateComponentsKey, "Desktop"), "1.1.0");
  EXPECT_EQ(recorded(::Kestrune::kUpdateComponentsKey, "DLLS"), "1.0.0");
  EXPECT_TRUE(std::regex_match(recorded(::Kestrune::kUpdateBaseKey, ::Kestrune::kUpdatedAtValue),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  const fs::path updates = runner_->Product() / "updates";
  EXPECT_TRUE(!fs::exists(updates) || fs::is_empty(updates));

  // The data folder's copy of the UI follows the notice.
  const fs::path data_index = runner_->Product() / "ui" / "index.html";
  const auto copy_deadline = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < copy_deadline &&
         !(fs::exists(data_index) &&
           testing::ReadFile(data_index).find(new_marker) != std::string::npos)) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(data_index));
  EXPECT_NE(testing::ReadFile(data_index).find(new_marker), std::string::npos);

  // The versions: installed as recorded, and all current after a new check.
  const auto versions = HttpRequest(port_, "GET", "/api/version");
  ASSERT_TRUE(versions && versions->status == 200);
  const Json::Value listed = ParseJson(versions->body).value_or(Json::Value());
  EXPECT_EQ(listed["ui"]["installed"].asString(), "1.1.0") << versions->body;
  EXPECT_EQ(listed["desktop"]["installed"].asString(), "1.1.0") << versions->body;
  const auto recheck = Post("/api/update/check");
  ASSERT_TRUE(recheck && recheck->status == 200);
  EXPECT_EQ(ParseJson(recheck->body).value_or(Json::Value())["updates"]["components"].size(), 0u);
  EXPECT_TRUE(update_events_->WaitFor(
      [](const std::string& s) {
        return s.find("\"message\":\"No updates available\"") != std::string::npos;
      },
      seconds(10)));
  const auto after = HttpRequest(port_, "GET", "/api/version");
  ASSERT_TRUE(after && after->status == 200);
  const Json::Value current = ParseJson(after->body).value_or(Json::Value());
  for (const char* member : {"desktop", "service", "lhm", "ui", "dlls", "smartctl", "updater"}) {
    EXPECT_TRUE(current[member]["isLatest"].asBool()) << member << " " << after->body;
  }
}

// A built program's bytes with 16 marker bytes after them: still the same
// program when run, but a file no build produced.
std::string UpdateMarkedBinary(const std::string& program) {
  return program + "kestrune-2.0.0-m";
}

// The pid in the updater log's first line ("... started (pid N)"), or 0.
pid_t UpdaterPidFromLog(const std::string& log) {
  std::smatch found;
  if (!std::regex_search(log, found, std::regex(R"(started \(pid (\d+)\))"))) return 0;
  return static_cast<pid_t>(std::stol(found[1].str()));
}

TEST_F(UpdateE2eTest, TheServiceAndItsCompanionAreReplacedByTheUpdaterAndStartedAgain) {
  {
    platform::RegistryStore store(runner_->Product());
    ASSERT_TRUE(store.WriteString(platform::RegistryHive::LocalMachine,
                                  ::Kestrune::kUpdateComponentsKey, "UI", "1.1.0"));
    ASSERT_TRUE(store.WriteString(platform::RegistryHive::LocalMachine,
                                  ::Kestrune::kUpdateComponentsKey, "Desktop", "1.1.0"));
  }
  const std::map<kestrune::update::ComponentName, std::string> current = {
      {kestrune::update::UI, "ui"}, {kestrune::update::DESKTOP, "bin/Kestrune"}};
  for (const auto& [name, target] : current) {
    auto& entry = feed_.Add(name, "1.1.0", "current/" + std::to_string(name), "current");
    entry.mutable_install()->set_type(name == kestrune::update::UI ? "unzip-replace" : "replace");
    entry.mutable_install()->set_target(target);
  }
  auto& dlls = feed_.Add(kestrune::update::DLLS, "1.0.0", "dlls/dlls.zip", "dlls");
  dlls.mutable_install()->set_type("unzip-replace");
  dlls.mutable_install()->set_target("bin");

  const fs::path bin = install_.Bin();
  const std::string old_service = testing::ReadFile(bin / "KestruneService");
  const std::string old_companion = testing::ReadFile(bin / "LHM" / "KestruneLHMService");
  const std::string old_updater = testing::ReadFile(bin / "KestruneUpdater");
  struct Replacement {
    kestrune::update::ComponentName name;
    const char* id;
    const char* target;
    std::string bytes;
  };
  const std::vector<Replacement> replacements = {
      {kestrune::update::UPDATER, "updater", "bin/KestruneUpdater",
       UpdateMarkedBinary(old_updater)},
      {kestrune::update::LHM, "lhm", "bin/LHM/KestruneLHMService",
       UpdateMarkedBinary(old_companion)},
      {kestrune::update::SERVICE, "service", "bin/KestruneService",
       UpdateMarkedBinary(old_service)},
  };
  for (const auto& replacement : replacements) {
    auto& entry = feed_.Add(replacement.name, "2.0.0", std::string("pkg/") + replacement.id,
                            replacement.bytes);
    entry.set_id(replacement.id);
    entry.mutable_install()->set_type("replace");
    entry.mutable_install()->set_target(replacement.target);
  }
  feed_.Write();
  const auto check = Post("/api/update/check");
  ASSERT_TRUE(check && check->status == 200);
  const Json::Value components =
      ParseJson(check->body).value_or(Json::Value())["updates"]["components"];
  ASSERT_EQ(components.size(), 3u) << check->body;

  const std::size_t seen_before = update_events_->Received().size();
  ASSERT_TRUE(ApplyThroughTheUpdater()) << update_events_->Received();

  // Before the hand-off: the updater replaced in-process and recorded,
  // both packages ready, and the stop announced.
  EXPECT_EQ(testing::ReadFile(bin / "KestruneUpdater.bak"), old_updater);
  EXPECT_EQ(platform::RegistryStore(runner_->Product())
                .ReadValue(platform::RegistryHive::LocalMachine, ::Kestrune::kUpdateComponentsKey,
                           "Updater")
                .value_or(platform::RegistryValue())
                .text,
            "2.0.0");
  // (The downloads and fetches of the two packages come between.)
  std::vector<std::string> steps;
  for (const auto& event :
       UpdateStreamMessages(update_events_->Received().substr(seen_before), "update")) {
    const std::string message = event["message"].asString();
    if (message.rfind("Download", 0) == 0 || message.rfind("Package fetched", 0) == 0) continue;
    steps.push_back(event["stage"].asString() + "|" + message + "|" +
                    UpdateProgressText(event["progress"].asDouble()) + "|" +
                    (event["terminal"].asBool() ? "end" : ""));
  }
  const std::vector<std::string> handoff = {
      "preparing|Package ready (lhm)|0|",
      "preparing|Package ready (service)|0|",
      "preparing|Ready to stop services|0|",
      "stoppingServices|Delegated update to helper|0.9|",
  };
  ASSERT_GE(steps.size(), handoff.size()) << update_events_->Received();
  EXPECT_EQ(std::vector<std::string>(steps.end() - handoff.size(), steps.end()), handoff)
      << update_events_->Received();
  const std::string updater_log_path = (runner_->Product() / "log" / "updater.log").string();
  EXPECT_TRUE(runner_->WaitForLog(
      "service_engine",
      "Spawning updater: \"" + (bin / "KestruneUpdater").string() +
          "\" --plan-handle 3 --log \"" + updater_log_path + "\" --service KestruneService",
      seconds(10)))
      << runner_->ReadLog("service_engine");

  // The updater stops the service, replaces both programs and starts the
  // service again.
  update_events_.reset();
  live_events_.reset();
  EXPECT_EQ(ServiceRunner::WaitForExit(service_pid_, seconds(90)), 0);
  const auto deadline = std::chrono::steady_clock::now() + seconds(90);
  pid_t restarted = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = runner_->Query();
    if (status.status.current_state == platform::kServiceRunning && status.process_id != 0 &&
        static_cast<pid_t>(status.process_id) != service_pid_) {
      restarted = static_cast<pid_t>(status.process_id);
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_NE(restarted, 0) << testing::ReadFile(updater_log_path);
  const auto sc_query = runner_->Sc({"query", ServiceRunner::kServiceName});
  EXPECT_NE(sc_query.output.find("RUNNING"), std::string::npos) << sc_query.output;
  EXPECT_NE(sc_query.output.find(std::to_string(restarted)), std::string::npos) << sc_query.output;
  EXPECT_EQ(ServiceRunner::ExecutableOf(restarted), bin / "KestruneService");
  EXPECT_EQ(testing::ReadFile(bin / "KestruneService"), replacements[2].bytes);

  std::vector<pid_t> new_companions;
  const auto companion_deadline = std::chrono::steady_clock::now() + seconds(30);
  while (new_companions.empty() && std::chrono::steady_clock::now() < companion_deadline) {
    new_companions = ServiceRunner::CompanionsOf(restarted);
    if (new_companions.empty()) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(new_companions.size(), 1u);
  EXPECT_EQ(ServiceRunner::ExecutableOf(new_companions[0]), bin / "LHM" / "KestruneLHMService");
  EXPECT_EQ(testing::ReadFile(bin / "LHM" / "KestruneLHMService"), replacements[1].bytes);
  EXPECT_EQ(testing::ReadFile(bin / "KestruneService.bak"), old_service);
  EXPECT_EQ(testing::ReadFile(bin / "LHM" / "KestruneLHMService.bak"), old_companion);

  // The updater's run, finished and ended once the service stayed up.
  const pid_t updater_pid = UpdaterPidFromLog(testing::ReadFile(updater_log_path));
  ASSERT_GT(updater_pid, 0) << testing::ReadFile(updater_log_path);
  EXPECT_EQ(ServiceRunner::WaitForExit(updater_pid, seconds(120)), 0);
  const std::string updater_log = testing::ReadFile(updater_log_path);
  const auto log_lines = Lines(updater_log);
  ASSERT_FALSE(log_lines.empty());
  EXPECT_NE(log_lines.back().find("Update finished"), std::string::npos) << updater_log;

  // The record and what the restarted service says of it.
  platform::RegistryStore store(runner_->Product());
  const auto recorded = [&store](const char* key, const char* name) {
    const auto value = store.ReadValue(platform::RegistryHive::LocalMachine, key, name);
    return value ? value->text : std::string("<absent>");
  };
  for (const char* name : {"Service", "LHM", "Updater"}) {
    EXPECT_EQ(recorded(::Kestrune::kUpdateComponentsKey, name), "2.0.0") << name;
  }
  const std::string updated_at =
      recorded(::Kestrune::kUpdateBaseKey, ::Kestrune::kUpdatedAtValue);
  port_ = runner_->WaitForHttp(seconds(60));
  ASSERT_GT(port_, 0) << runner_->ReadLog("service_main");
  const auto versions = HttpRequest(port_, "GET", "/api/version");
  ASSERT_TRUE(versions && versions->status == 200);
  const std::vector<std::pair<std::string, std::string>> listed = {
      {"desktop", "1.1.0"}, {"service", "2.0.0"}, {"lhm", "2.0.0"}, {"ui", "1.1.0"},
      {"dlls", "1.0.0"},    {"smartctl", ""},     {"updater", "2.0.0"}};
  std::size_t at = 0;
  const Json::Value document = ParseJson(versions->body).value_or(Json::Value());
  for (const auto& [member, version] : listed) {
    const std::size_t found = versions->body.find("\"" + member + "\":", at);
    EXPECT_NE(found, std::string::npos) << member << " out of order: " << versions->body;
    if (found != std::string::npos) at = found;
    EXPECT_EQ(document[member]["installed"].asString(), version) << member;
  }
  const auto app_version = HttpRequest(port_, "GET", "/api/app/version");
  ASSERT_TRUE(app_version && app_version->status == 200);
  EXPECT_EQ(app_version->body,
            "{\"version\":\"1.1.0\",\"updatedAt\":\"" + updated_at + "\"}");
  update_events_ = std::make_unique<StreamListener>(port_, "/api/update/events");
  ASSERT_TRUE(update_events_->WaitFor(
      [](const std::string& s) { return s.find("event: snapshot\n") != std::string::npos; },
      seconds(10)));
  const auto recheck = Post("/api/update/check");
  ASSERT_TRUE(recheck && recheck->status == 200);
  EXPECT_EQ(ParseJson(recheck->body).value_or(Json::Value())["updates"]["components"].size(), 0u)
      << recheck->body;
  EXPECT_TRUE(update_events_->WaitFor(
      [](const std::string& s) {
        return s.find("\"message\":\"No updates available\"") != std::string::npos;
      },
      seconds(10)))
      << update_events_->Received();
  EXPECT_TRUE(runner_->SanitizerReports().empty());
}

// The pids of the processes whose command line has `argument` as one of its
// arguments.
std::vector<pid_t> ProcessesWithArgument(const std::string& argument) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(it->path() / "cmdline", std::ios::binary);
    std::string word;
    while (std::getline(file, word, '\0')) {
      if (word == argument) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return found;
}

// A service package that does not run: its program ends at once, or hangs
// before it ever reports running (and may ignore SIGTERM as well). Its
// `script` may use "@MARK@", the argument that names its processes.
struct UpdateRollBackRow {
  const char* name;
  std::string script;
  bool hangs;
};

void PrintTo(const UpdateRollBackRow& row, std::ostream* out) { *out << row.name; }

class UpdateRollBackE2eTest : public UpdateE2eTest,
                              public ::testing::WithParamInterface<UpdateRollBackRow> {};

// The updater stops the service, replaces its program and starts it, finds
// that it does not run, ends what is left of it, puts the old program back
// and starts that again, and sees it run and answer. Nothing is recorded,
// and nothing of the package is left running.
TEST_P(UpdateRollBackE2eTest, AServiceThatDoesNotRunIsRolledBackByTheUpdater) {
  const UpdateRollBackRow& row = GetParam();
  // The length of a sleep that outlasts any run, unique to this test
  // process.
  const std::string mark = "1" + std::to_string(1'000'000 + ::getpid() % 1'000'000);
  // Whatever happens, nothing of the package outlives the test.
  struct EndPackage {
    std::string mark;
    ~EndPackage() {
      for (const pid_t pid : ProcessesWithArgument(mark)) ::kill(pid, SIGKILL);
    }
  } end_package{mark};
  {
    platform::RegistryStore store(runner_->Product());
    ASSERT_TRUE(store.WriteString(platform::RegistryHive::LocalMachine,
                                  ::Kestrune::kUpdateComponentsKey, "Service", "1.0.0"));
  }
  const fs::path bin = install_.Bin();
  const std::string old_service = testing::ReadFile(bin / "KestruneService");
  const std::string script = std::regex_replace(row.script, std::regex("@MARK@"), mark);
  auto& entry = feed_.Add(kestrune::update::SERVICE, "2.0.0", "pkg/service", script);
  entry.set_id("service");
  entry.mutable_install()->set_type("replace");
  entry.mutable_install()->set_target("bin/KestruneService");
  feed_.Write();
  const auto check = Post("/api/update/check");
  ASSERT_TRUE(check && check->status == 200);
  ASSERT_EQ(ParseJson(check->body).value_or(Json::Value())["updates"]["components"].size(), 1u)
      << check->body;
  const auto record_before = UpdateRecordSnapshot();

  ASSERT_TRUE(ApplyThroughTheUpdater()) << update_events_->Received();
  update_events_.reset();
  live_events_.reset();
  EXPECT_EQ(ServiceRunner::WaitForExit(service_pid_, seconds(90)), 0);

  // The updater waits for the new program to run (it never does), then
  // rolls back, holds the old one to its check and fails.
  const fs::path updater_log_path = runner_->Product() / "log" / "updater.log";
  const pid_t updater_pid = UpdaterPidFromLog(testing::ReadFile(updater_log_path));
  ASSERT_GT(updater_pid, 0) << testing::ReadFile(updater_log_path);
  EXPECT_EQ(ServiceRunner::WaitForExit(updater_pid, seconds(300)), 1);
  const std::string updater_log = testing::ReadFile(updater_log_path);
  std::vector<std::string> steps = {"Replaced " + (bin / "KestruneService").string()};
  if (row.hangs) {
    steps.push_back("Service KestruneService refused the stop (1061); terminating PID");
  }
  steps.push_back("Restored " + (bin / "KestruneService").string());
  steps.push_back("Verifying the restarted services");
  std::string missing;
  EXPECT_TRUE(LinesInOrder(updater_log, steps, &missing)) << missing << "\n" << updater_log;
  const auto log_lines = Lines(updater_log);
  ASSERT_FALSE(log_lines.empty());
  EXPECT_NE(log_lines.back().find(
                "[ERROR] Update rolled back: could not start service KestruneService"),
            std::string::npos)
      << updater_log;
  EXPECT_TRUE(ProcessesWithArgument(mark).empty()) << "a process of the package is left";
  EXPECT_EQ(testing::ReadFile(bin / "KestruneService"), old_service);
  EXPECT_FALSE(fs::exists(bin / "KestruneService.bak"));

  // The old program runs as the service and answers.
  const auto status = runner_->Query();
  ASSERT_EQ(status.status.current_state, platform::kServiceRunning) << updater_log;
  const pid_t restarted = static_cast<pid_t>(status.process_id);
  EXPECT_EQ(ServiceRunner::ExecutableOf(restarted), bin / "KestruneService");
  port_ = runner_->WaitForHttp(seconds(60));
  ASSERT_GT(port_, 0) << runner_->ReadLog("service_main");
  const auto health = HttpRequest(port_, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  const auto versions = HttpRequest(port_, "GET", "/api/version");
  ASSERT_TRUE(versions && versions->status == 200);
  EXPECT_EQ(ParseJson(versions->body).value_or(Json::Value())["service"]["installed"].asString(),
            "1.0.0")
      << versions->body;
  EXPECT_EQ(UpdateRecordSnapshot(), record_before);
  EXPECT_EQ(runner_->Query().process_id, status.process_id) << "the same process throughout";
  EXPECT_TRUE(runner_->SanitizerReports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateRollBackE2eTest,
    ::testing::Values(
        UpdateRollBackRow{"ExitsAtOnce", "#!/bin/sh\nexit 3\n", false},
        UpdateRollBackRow{"NeverReports", "#!/bin/sh\nexec sleep @MARK@\n", true},
        UpdateRollBackRow{"NeverReportsAndIgnoresSigterm",
                          "#!/bin/sh\ntrap '' TERM\nexec sleep @MARK@\n", true}));

}  // namespace
}  // namespace kestrune::e2e
