// Self-update in the running service: a copy of the bin folder as the
// installation, a feed on a loopback fake server, and the update routes
// driven as the web UI would, with clients listening on both event streams.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/child_process.h"
#include "Core/platform/registry_store.h"
#include "Core/service-engine/update/update_registry.h"
#include "tests/Core/service-engine/update/feed_builder.h"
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
// its target, a file as the SHA-256 of its bytes, so two snapshots compare
// equal exactly when nothing was added, removed or rewritten.
std::map<std::string, std::string> UpdateTreeSnapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      out[relative] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[relative] = "dir";
    } else {
      out[relative] = testing::FeedBuilder::RawSha256(testing::ReadFile(entry.path()));
    }
  }
  return out;
}

// The JSON payloads of the stream's messages named `name` ("" for the
// unnamed ones), in arrival order.
std::vector<Json::Value> UpdateStreamMessages(const std::string& stream, const std::string& name) {
  std::vector<Json::Value> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = stream.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string event_name;
    std::string data;
    for (const auto& line : Lines(stream.substr(at, end - at))) {
      if (line.rfind("event: ", 0) == 0) event_name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) data += line.substr(6);
    }
    at = end + 2;
    if (event_name != name || data.empty()) continue;
    if (auto parsed = ParseJson(data)) out.push_back(*parsed);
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
    ASSERT_EQ(FirstRun(port_).status, 200);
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
    if (service_pid_ > 0 && runner_->ServicePid() == service_pid_) {
      EXPECT_EQ(runner_->Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
      EXPECT_EQ(ServiceRunner::WaitForExit(service_pid_, seconds(60)), 0);
    }
    if (desktop_.valid() && !desktop_.ExitCode()) {
      desktop_.Kill();
      desktop_.WaitForExit(seconds(10));
    }
  }

  fs::path InstallRoot() const { return install_.Bin().parent_path(); }
  fs::path RegistryFolder() const { return runner_->Product() / "registry"; }

  std::optional<HttpAnswer> Post(const std::string& path) {
    return HttpRequest(port_, "POST", path, "", {}, seconds(60));
  }

  // Waits for the terminal update event and returns it (null on time-out).
  Json::Value TerminalUpdateEvent(std::chrono::milliseconds timeout) {
    update_events_->WaitFor(UpdateStreamHasTerminal, timeout);
    for (const auto& event : UpdateStreamMessages(update_events_->Received(), "update")) {
      if (event["terminal"].asBool()) return event;
    }
    return Json::Value();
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

TEST_F(UpdateE2eTest, ACheckListsNewerComponentsAndABadDigestUiPackageFailsChangingNothing) {
  const std::string ui_zip =
      testing::ZipBuilder().File("index.html", "<html>new</html>").Build();
  auto& ui = feed_.Add(kestrune::update::UI, "1.1.0", "ui/ui-1.1.0.zip", ui_zip);
  ui.set_id("ui-main");
  ui.mutable_install()->set_type("unzip-replace");
  ui.mutable_install()->set_target("ui");
  ui.mutable_install()->set_reload_ui(true);
  (*ui.mutable_sha256())[0] = static_cast<char>(ui.sha256()[0] ^ 0x01);
  auto& dlls = feed_.Add(kestrune::update::DLLS, "1.0.0", "dlls/dlls.zip", "dlls");
  dlls.mutable_install()->set_type("unzip-replace");
  dlls.mutable_install()->set_target("bin");
  feed_.Write();

  const auto tree_before = UpdateTreeSnapshot(InstallRoot());
  const auto registry_before = UpdateTreeSnapshot(RegistryFolder());

  const auto check = Post("/api/update/check");
  ASSERT_TRUE(check);
  ASSERT_EQ(check->status, 200) << check->body;
  const Json::Value plan = ParseJson(check->body).value_or(Json::Value())["updates"];
  EXPECT_EQ(plan["channel"].asString(), "stable") << check->body;
  ASSERT_EQ(plan["components"].size(), 1u) << check->body;  // DLLS is current
  EXPECT_EQ(plan["components"][0]["name"].asString(), "UI");
  EXPECT_EQ(plan["components"][0]["installedVersion"].asString(), "");
  EXPECT_EQ(plan["components"][0]["availableVersion"].asString(), "1.1.0");

  const auto apply = Post("/api/update/apply");
  ASSERT_TRUE(apply);
  ASSERT_EQ(apply->status, 200) << apply->body;
  EXPECT_EQ(ParseJson(apply->body).value_or(Json::Value())["status"].asString(), "started");

  const Json::Value terminal = TerminalUpdateEvent(seconds(60));
  EXPECT_EQ(terminal["stage"].asString(), "failed") << update_events_->Received();
  EXPECT_EQ(terminal["message"].asString(), "SHA256 mismatch for component ui-main");
  EXPECT_TRUE(feed_server_.WaitForRequests(2, seconds(1)));

  EXPECT_EQ(UpdateTreeSnapshot(InstallRoot()), tree_before);
  EXPECT_EQ(UpdateTreeSnapshot(RegistryFolder()), registry_before);
  EXPECT_EQ(runner_->ServicePid(), service_pid_);
  EXPECT_EQ(ServiceRunner::CompanionsOf(service_pid_), companions_);
  EXPECT_FALSE(desktop_.ExitCode());
}

}  // namespace
}  // namespace kestrune::e2e
