#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/service-engine/update/update_manager.h"
#include "tests/Core/service-engine/update/feed_builder.h"
#include "tests/Core/service-engine/update/feed_signing_key.h"
#include "tests/Core/service-engine/update/update_test_rig.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace Kestrune {
namespace {

// Two checks at once on one manager against a feed that trickles its
// manifest byte by byte and, after each signature it hands out, switches to
// the other of two manifests of different lengths (with its signature), so
// the transfers overlap with different bytes at different offsets: every
// check must take one whole manifest that it fetched itself, or refuse it
// when its signature came after a switch, and the cache ends with one
// complete copy of each file and no temporary file.
TEST(UpdateFeedRaceTest, ConcurrentChecksNeverReadATornManifest) {
  kestrune::testing::UpdateTestRig rig;
  kestrune::testing::FeedBuilder three(rig.temp / "three", "stable");
  three.Add(kestrune::update::UI, "1.1.0", "ui/ui.zip", "ui").set_id("ui-web");
  three.Add(kestrune::update::DESKTOP, "1.1.0", "desktop.bin", "desktop");
  three.Add(kestrune::update::SERVICE, "2.0.0", "service.bin", "service");
  kestrune::testing::FeedBuilder one(rig.temp / "one", "stable");
  one.Add(kestrune::update::UPDATER, "3.0.0", "updater/a-much-longer-package-name.bin", "u")
      .set_id("updater-with-a-long-identifier");
  const std::string manifests[] = {three.Manifest().SerializeAsString(), one.Manifest().SerializeAsString()};
  ASSERT_NE(manifests[0].size(), manifests[1].size());

  kestrune::testing::FakeCloudServer server;
  const auto serve = [&server, &manifests](int which) {
    kestrune::testing::ScriptedHttpAnswer slow(200, manifests[which]);
    slow.trickle_interval = std::chrono::milliseconds(1);
    server.Answer("GET", "/manifest.pb", slow);
    server.Answer("GET", "/manifest.pb.sig",
                  {200, kestrune::testing::FeedSigningKey::Feed().Sign(manifests[which])});
  };
  const auto signatures_served = [&server] {
    const auto requests = server.Requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.target.rfind("/manifest.pb.sig", 0) == 0;
    }));
  };
  serve(0);
  rig.environment.Set("KESTRUNE_FEED_ROOT", "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  UpdateManagerServices services = rig.Services();
  services.built_in_feed_root = "https://updates.kestrune.invalid/main/";
  UpdateManager manager(services);
  const kestrune::testing::UpdateLogCapture log;

  constexpr int kChecks = 20;
  std::atomic<bool> checking{true};
  // Each signature handed out switches the feed to the other manifest.
  std::thread switcher([&] {
    for (std::size_t answered = 1; checking.load(); ++answered) {
      while (checking.load() && signatures_served() < answered) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      serve(static_cast<int>(answered % 2));
    }
  });
  std::vector<std::vector<std::string>> seen(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string>& mine = seen[t];
      // The second thread starts mid-transfer of the first, so the two do
      // not run in step.
      if (t == 1) {
        server.WaitForRequests(1, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(37));
      }
      for (int i = 0; i < kChecks; ++i) {
        const std::optional<UpdatePlan> plan = manager.CheckForUpdates(true);
        mine.push_back(plan ? plan->manifest.SerializeAsString() : std::string("no plan"));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  checking.store(false);
  switcher.join();

  std::size_t refused = 0;
  for (const std::vector<std::string>& mine : seen) {
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kChecks));
    for (const std::string& manifest : mine) {
      if (manifest == "no plan") {
        ++refused;
        continue;
      }
      EXPECT_TRUE(manifest == manifests[0] || manifest == manifests[1]) << manifest.size() << " bytes";
    }
  }
  EXPECT_LT(refused, 2u * kChecks);
  // A refusal is a signature that does not match the whole manifest
  // fetched, never a manifest that could not be parsed.
  std::size_t invalid = 0;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("ERROR ", 0) != 0) continue;
    EXPECT_EQ(line, "ERROR Manifest signature invalid");
    ++invalid;
  }
  EXPECT_EQ(invalid, refused);
  EXPECT_EQ(server.RequestCount(), 2u * 2u * kChecks);  // each check: manifest, signature
  std::vector<std::string> cache;
  for (const auto& entry : std::filesystem::directory_iterator(rig.data_folder / "updates" / "cache")) {
    cache.push_back(entry.path().filename());
  }
  std::sort(cache.begin(), cache.end());
  EXPECT_EQ(cache, (std::vector<std::string>{"manifest.pb", "manifest.pb.sig"}));
  const std::string kept = kestrune::testing::ReadFile(rig.data_folder / "updates" / "cache" / "manifest.pb");
  EXPECT_TRUE(kept == manifests[0] || kept == manifests[1]);
}

// Two updates asked for at the same moment: one runs and waits for its
// package, which the feed holds back; the other is refused at once, with
// its warning and no event of its own. Once the first has ended, the next
// call runs.
TEST(UpdateFeedRaceTest, OfTwoAppliesAtOnceOneRunsAndTheOtherIsRefused) {
  kestrune::testing::UpdateTestRig rig;
  kestrune::testing::FeedBuilder feed(rig.temp / "feed");
  kestrune::update::Component& ui = feed.AddZip(
      kestrune::update::UI, "1.1.0", "ui/ui.zip", kestrune::testing::ZipBuilder().File("index.html", "new ui"));
  ui.mutable_install()->set_type("unzip-replace");
  ui.mutable_install()->set_target("ui");
  kestrune::testing::FakeCloudServer server;
  kestrune::testing::ScriptedHttpAnswer held;
  held.hold = true;
  server.Answer("GET", "/ui/ui.zip", held);
  rig.environment.Set("KESTRUNE_FEED_ROOT", "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  UpdateManagerServices services = rig.Services();
  services.built_in_feed_root = "https://updates.kestrune.invalid/main/";
  UpdateManager manager(services);
  UpdatePlan plan;
  plan.components.emplace_back();
  plan.components.back().component = ui;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> publishers;            // guarded by mutex
  std::vector<std::pair<int, UpdateResult>> results;  // guarded by mutex
  manager.Subscribe([&](const UpdateEvent&) {
    std::lock_guard lock(mutex);
    publishers.push_back(std::this_thread::get_id());
  });
  kestrune::testing::UpdateLogCapture log;
  std::latch together(2);
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&, t] {
      together.arrive_and_wait();
      UpdateResult result = manager.ApplyUpdates(plan, UpdateTrigger::Manual);
      std::lock_guard lock(mutex);
      results.emplace_back(t, std::move(result));
      changed.notify_all();
    });
  }
  // Whatever fails below, the held package is let go and both end.
  struct JoinAtExit {
    kestrune::testing::FakeCloudServer& server;
    std::vector<std::thread>& threads;
    ~JoinAtExit() {
      server.ReleaseHeld();
      for (std::thread& thread : threads) thread.join();
    }
  } join_at_exit{server, callers};

  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !results.empty(); }));
  // The refused one came back while the other still waits for its package.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].second.success);
  EXPECT_EQ(results[0].second.message, "Another update is already running");
  const std::thread::id refused = callers[results[0].first].get_id();
  const std::thread::id running = callers[1 - results[0].first].get_id();
  lock.unlock();

  // Cut off, the first run fails for want of its package.
  server.Answer("GET", "/ui/ui.zip",
                kestrune::testing::ScriptedHttpAnswer(200, kestrune::testing::ReadFile(feed.Folder() / "ui/ui.zip")));
  server.ReleaseHeld();
  lock.lock();
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return results.size() == 2; }));
  EXPECT_EQ(results[1].second.message, "Package not found for component UI");
  EXPECT_FALSE(publishers.empty());
  for (const std::thread::id& publisher : publishers) {
    EXPECT_EQ(publisher, running);
    EXPECT_NE(publisher, refused);
  }
  lock.unlock();
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN Another update is already running"), 1);

  // The slot is free again.
  const UpdateResult next = manager.ApplyUpdates(plan, UpdateTrigger::Manual);
  EXPECT_TRUE(next.success) << next.message;
  EXPECT_EQ(kestrune::testing::ReadFile(rig.temp / "inst" / "ui" / "index.html"), "new ui");
}

}  // namespace
}  // namespace Kestrune
