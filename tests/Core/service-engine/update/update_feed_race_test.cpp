#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/service-engine/update/update_manager.h"
#include "tests/Core/service-engine/update/feed_builder.h"
#include "tests/Core/service-engine/update/update_test_rig.h"
#include "tests/support/fake_cloud_server.h"

namespace Kestrune {
namespace {

// Two checks at once on one manager against a feed that trickles its
// manifest byte by byte and answers each request with the other of two
// manifests of different lengths, so the transfers overlap with different
// bytes at different offsets: every check must parse one whole manifest that it fetched
// itself, and the cache ends with one complete copy and no temporary file.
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
  };
  serve(0);
  rig.environment.Set("KESTRUNE_FEED_ROOT", "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  UpdateManagerServices services = rig.Services();
  services.built_in_feed_root = "https://updates.kestrune.invalid/main/";
  UpdateManager manager(services);

  constexpr int kChecks = 20;
  std::atomic<bool> checking{true};
  // Each request gets the other manifest than the one before it.
  std::thread switcher([&] {
    for (std::size_t answered = 1; checking.load(); ++answered) {
      while (checking.load() && !server.WaitForRequests(answered, std::chrono::milliseconds(50))) {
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

  for (const std::vector<std::string>& mine : seen) {
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kChecks));
    for (const std::string& manifest : mine) {
      EXPECT_TRUE(manifest == manifests[0] || manifest == manifests[1]) << manifest.size() << " bytes";
    }
  }
  EXPECT_EQ(server.RequestCount(), 2u * kChecks);
  std::vector<std::string> cache;
  for (const auto& entry : std::filesystem::directory_iterator(rig.data_folder / "updates" / "cache")) {
    cache.push_back(entry.path().filename());
  }
  EXPECT_EQ(cache, std::vector<std::string>{"manifest.pb"});
  const std::string kept = kestrune::testing::ReadFile(rig.data_folder / "updates" / "cache" / "manifest.pb");
  EXPECT_TRUE(kept == manifests[0] || kept == manifests[1]);
}

}  // namespace
}  // namespace Kestrune
