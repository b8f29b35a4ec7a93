// The threads of service waits and folder replacement: heartbeats published
// beside a wait, a wait ended by the service's stop, and readers of a folder
// while it is replaced. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/service-engine/update/update_manager.h"
#include "tests/Core/service-engine/update/update_test_rig.h"
#include "tests/support/temp_dir.h"

namespace Kestrune {
namespace {

namespace fs = std::filesystem;

TEST(UpdateServiceRaceTest, HeartbeatsComeFromTheirThreadASecondApart) {
  kestrune::testing::UpdateTestRig rig;  // the start never reaches RUNNING
  UpdateManager manager(rig.Services());
  std::mutex mutex;
  std::vector<UpdateEvent> events;
  std::vector<std::thread::id> delivered_on;
  manager.Subscribe([&](const UpdateEvent& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
    delivered_on.push_back(std::this_thread::get_id());
  });
  const auto heartbeats = [&] {
    std::lock_guard lock(mutex);
    return events.size();
  };
  // Listeners come and go while heartbeats are delivered.
  std::atomic<bool> churn{true};
  std::thread listeners([&] {
    while (churn.load()) manager.Unsubscribe(manager.Subscribe([](const UpdateEvent&) {}));
  });

  kestrune::testing::UpdateLogCapture log;
  bool result = true;
  std::thread start(
      [&] { result = manager.StartServicesWithProgress({"KestruneService"}, 60000, "svc"); });
  // Time moves in small steps until three heartbeats came; the service's
  // stop then ends the wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (heartbeats() < 3 && std::chrono::steady_clock::now() < give_up) {
    rig.clock.Advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  manager.MarkShuttingDown();
  const std::thread::id start_thread = start.get_id();
  start.join();
  churn.store(false);
  listeners.join();

  EXPECT_FALSE(result);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].stage, UpdateStage::RestartingServices);
    EXPECT_EQ(events[i].message, "Restarting service KestruneService (svc)");
    EXPECT_EQ(events[i].component_id, "svc");
    EXPECT_DOUBLE_EQ(events[i].progress, 0.9);
    EXPECT_FALSE(events[i].terminal);
    EXPECT_NE(delivered_on[i], start_thread);
    EXPECT_NE(delivered_on[i], std::this_thread::get_id());
    if (i > 0) {
      EXPECT_GE(events[i].timestamp - events[i - 1].timestamp, 10'000'000);  // 1 s in ticks
    }
  }
}

TEST(UpdateServiceRaceTest, ServiceStopEndsAWait) {
  kestrune::testing::UpdateTestRig rig;  // the clock never moves: only the cancel ends the wait
  UpdateManager manager(rig.Services());
  kestrune::testing::UpdateLogCapture log;
  const auto began = rig.clock.SteadyNow();
  bool result = true;
  std::thread start([&] { result = manager.StartServicesWithProgress({"KestruneService"}, 60000, "svc"); });
  // The start's poll and the heartbeat's look both wait on the clock.
  ASSERT_TRUE(rig.clock.WaitForSleepers(2));
  manager.MarkShuttingDown();
  start.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(rig.clock.SteadyNow(), began);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

// Readers of the served page always find a folder with the page in it, also
// while it is replaced again and again.
TEST(UpdateServiceRaceTest, ReadersNeverMissAReplacedFolder) {
  kestrune::testing::UpdateTestRig rig;
  UpdateManager manager(rig.Services());
  const fs::path ui = rig.temp / "inst" / "ui";
  kestrune::testing::WriteFile(ui / "index.html", "0");
  const std::string page = (ui / "index.html").string();

  std::atomic<bool> reading{true};
  std::atomic<int> opened{0};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (reading.load()) {
      const int fd = ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        opened.fetch_add(1);
      } else if (errno == ENOENT) {
        missing.fetch_add(1);
      }
    }
  });
  for (int n = 1; n <= 200; ++n) {
    const fs::path staged = rig.temp / "work" / std::to_string(n);
    kestrune::testing::WriteFile(staged / "index.html", std::to_string(n));
    ASSERT_TRUE(manager.ReplaceDirectoryWithBackup(staged, ui)) << n;
  }
  reading.store(false);
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(kestrune::testing::ReadFile(ui / "index.html"), "200");
  EXPECT_EQ(kestrune::testing::ReadFile(rig.temp / "inst" / "ui.bak" / "index.html"), "199");
}

}  // namespace
}  // namespace Kestrune
