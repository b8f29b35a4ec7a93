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
  kestrune::testing::UpdateTestRig rig;
  rig.clock.SetAutoAdvance(true);  // the start never runs: the wait runs to its limit
  UpdateManager manager(rig.Services());
  std::mutex mutex;
  std::vector<UpdateEvent> events;
  manager.Subscribe([&](const UpdateEvent& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  });
  // Listeners come and go while heartbeats are delivered.
  std::atomic<bool> churn{true};
  std::thread listeners([&] {
    while (churn.load()) manager.Unsubscribe(manager.Subscribe([](const UpdateEvent&) {}));
  });

  kestrune::testing::UpdateLogCapture log;
  EXPECT_FALSE(manager.StartServicesWithProgress({"KestruneService"}, 5000, "svc"));
  std::size_t published = 0;
  {
    std::lock_guard lock(mutex);
    published = events.size();
  }
  churn.store(false);
  listeners.join();

  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"ERROR Service KestruneService failed to reach RUNNING state"});
  std::lock_guard lock(mutex);
  EXPECT_EQ(events.size(), published) << "a heartbeat after the call returned";
  ASSERT_GE(events.size(), 1u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].stage, UpdateStage::RestartingServices);
    EXPECT_EQ(events[i].message, "Restarting service KestruneService (svc)");
    EXPECT_DOUBLE_EQ(events[i].progress, 0.9);
    if (i > 0) {
      EXPECT_GE(events[i].timestamp - events[i - 1].timestamp, 10'000'000);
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
