// Start, Stop, the cap on running handlers and idle connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/support/capture_log_sink.h"

namespace kestrune::testing {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout = milliseconds(5000)) {
  const auto deadline = Steady::now() + timeout;
  while (!condition()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.server().SetGrpcBridge(&harness.bridge); }
  HttpServerHarness harness;
};

TEST_F(LifecycleTest, BeyondSixtyFourRunningHandlersTheAnswerIsServerBusy) {
  harness.Start();
  harness.bridge.Block();
  std::vector<std::future<HttpAnswer>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::async(std::launch::async, [this] { return harness.Get("/api/sensors"); }));
  }
  ASSERT_TRUE(WaitUntil([this] { return harness.bridge.Waiting() == 64; }));

  const HttpAnswer busy = harness.Get("/api/sensors");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"error\":\"Server busy\"}");
  EXPECT_EQ(harness.bridge.Waiting(), 64);

  harness.bridge.Release();
  for (auto& answer : held) EXPECT_EQ(answer.get().status, 200);
  EXPECT_EQ(harness.Get("/api/sensors").status, 200);
}

TEST_F(LifecycleTest, IdleConnectionsHoldNoHandlerAndAreDroppedAtTheDeadline) {
  harness.Start();
  std::vector<TestConnection> idle;
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(harness.port());
    ASSERT_TRUE(idle.back().connected());
  }
  for (int i = 0; i < 5; ++i) {
    const auto start = Steady::now();
    EXPECT_EQ(harness.Get("/health").status, 200);
    EXPECT_LT(Steady::now() - start, milliseconds(1000));
  }
  // A connection that never sends is closed without an answer.
  EXPECT_TRUE(idle.front().WaitForClose(ShortLimits().request_timeout + milliseconds(2000)));
  EXPECT_EQ(idle.front().ReadAll(milliseconds(10)), "");
  idle.clear();
  EXPECT_EQ(harness.Get("/health").status, 200);
}

TEST_F(LifecycleTest, StopEndsEveryConnectionAndJoinsEveryThread) {
  // One thread made and joined first: a sanitizer may start a helper thread
  // of its own with the process's first one.
  std::thread([] {}).join();
  const std::size_t threads_before = ThreadCount();
  harness.Start();
  harness.bridge.Block();
  std::vector<std::future<HttpAnswer>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::async(std::launch::async, [this] { return harness.Get("/api/sensors"); }));
  }
  TestConnection stream(harness.port());
  stream.Send(MakeRequest(harness.port(), "GET", "/api/stream"));
  stream.ReadUntil("\"connected\"}\n\n");
  TestConnection idle(harness.port());
  ASSERT_TRUE(WaitUntil([this] { return harness.bridge.Waiting() == 3; }));
  ASSERT_TRUE(harness.clock.WaitForSleepers(1));  // the heartbeat waits

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    harness.server().Stop();
    stopped.store(true);
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(stopped.load());  // the handlers are still running
  const auto released = Steady::now();
  harness.bridge.Release();
  stopper.join();
  EXPECT_LT(Steady::now() - released, milliseconds(1000));

  for (auto& answer : held) answer.get();  // answered or cut; either way ended
  EXPECT_TRUE(stream.WaitForClose(milliseconds(500)));
  EXPECT_TRUE(idle.WaitForClose(milliseconds(500)));
  // The callers' own threads (std::async) may take a moment to end.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads_before; }, milliseconds(1000)))
      << ThreadCount() << " threads, " << threads_before << " before";
  EXPECT_FALSE(TestConnection(harness.port()).connected());
}

TEST_F(LifecycleTest, StopTwiceOrWithoutStartDoesNothing) {
  harness.server().Stop();
  harness.Start();
  EXPECT_EQ(harness.Get("/health").status, 200);
  harness.server().Stop();
  harness.server().Stop();
  EXPECT_FALSE(harness.server().IsRunning());
}

TEST_F(LifecycleTest, ABusyPortFailsAndTheSameObjectStartsOnAnother) {
  HttpServerHarness other;
  other.Start();
  CaptureLogSink log;
  Logger::Instance().AttachSink(&log);
  EXPECT_FALSE(harness.server().Start(other.port(), ""));
  Logger::Instance().DetachSink(&log);
  bool logged = false;
  for (const auto& entry : log.Entries()) {
    logged |= entry.level == LogLevel::ERROR &&
              entry.text == "Failed to bind socket to port " + std::to_string(other.port());
  }
  EXPECT_TRUE(logged);
  harness.Start();
  EXPECT_NE(harness.port(), other.port());
  EXPECT_EQ(harness.Get("/health").status, 200);
}

TEST_F(LifecycleTest, AThrowingHandlerAnswersFiveHundredAndTheServerGoesOn) {
  harness.Start();
  harness.bridge.SetThrow("GetInventory", "standard failure");
  const HttpAnswer standard = harness.Get("/api/inventory");
  EXPECT_EQ(standard.status, 500);
  EXPECT_EQ(standard.body, "{\"error\":\"standard failure\"}");

  harness.bridge.SetThrowNonStandard("GetSensors");
  const HttpAnswer other = harness.Get("/api/sensors");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "{\"error\":\"Internal error\"}");
  EXPECT_EQ(harness.Get("/health").status, 200);
}

TEST_F(LifecycleTest, StopOnAHandlerThreadDoesNotWaitForItself) {
  harness.Start();
  std::promise<void> stopped;
  harness.bridge.SetHook("GetSystemStatus", [&] {
    harness.server().Stop();
    stopped.set_value();
  });
  harness.Get("/api/system-status");
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(harness.server().IsRunning());
}

TEST_F(LifecycleTest, UpdateListenerLivesFromStartToStop) {
  EXPECT_EQ(harness.updates.ListenerCountForTest(), 0u);
  harness.Start();
  EXPECT_EQ(harness.updates.ListenerCountForTest(), 1u);
  harness.server().Stop();
  EXPECT_EQ(harness.updates.ListenerCountForTest(), 0u);
}

}  // namespace
}  // namespace kestrune::testing
