#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "Core/shared-utils/logger.h"
#include "LHMService/integration/lhm_service_loader.h"
#include "tests/fakes/fake_companion_setup.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware::testing {

// A fake clock that runs on its own, 50 ms of fake time per real
// millisecond, so that the forty-second connect window passes in under a
// second while real companions still get real time to start.
class RunningFakeClock {
 public:
  RunningFakeClock() {
    runner_ = std::thread([this] {
      while (!stop_.load()) {
        clock_.Advance(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~RunningFakeClock() {
    stop_.store(true);
    runner_.join();
  }
  const platform::Clock& clock() const { return clock_; }

 private:
  kestrune::testing::FakeClock clock_;
  std::atomic<bool> stop_{false};
  std::thread runner_;
};

// A temporary service folder E (three levels below the temporary root G,
// so every candidate lies inside it), a temporary data root D, a log
// capture and a trace of the client's unlogged steps. At the end no
// companion started from E may still run or wait to be reaped.
class CompanionTest : public ::testing::Test {
 protected:
  static constexpr const char* kProgram = "KestruneLHMService";

  void SetUp() override {
    Logger::Instance().AttachSink(&log_);
    fast_clock_.SetAutoAdvance(true);
  }

  void TearDown() override {
    Logger::Instance().DetachSink(&log_);
    for (const auto& program : installed_) {
      EXPECT_TRUE(kestrune::testing::ProcessesRunning(program).empty()) << program << " left running";
    }
    EXPECT_TRUE(kestrune::testing::UnreapedChildren().empty()) << "a child was never reaped";
  }

  std::filesystem::path E() const { return root_ / "svc" / "bin" / "x"; }
  std::filesystem::path G() const { return root_.path(); }
  std::filesystem::path D() const { return root_ / "data"; }
  std::filesystem::path Candidate1() const { return E() / "LHM" / kProgram; }
  std::filesystem::path Endpoint() const { return D() / "Kestrune" / "pipes" / kProgram; }
  std::filesystem::path Temp(const std::string& name) const { return root_ / name; }

  void Install(const std::filesystem::path& path, const std::map<std::string, std::string>& config = {}) {
    kestrune::testing::InstallFakeCompanion(path, config);
    installed_.push_back(path);
  }

  // Options for a client over E and D. The clock is the real one unless
  // given.
  LHMServiceWrapperOptions Options(const platform::Clock* clock = &platform::SystemClock()) {
    LHMServiceWrapperOptions options;
    options.clock = clock;
    options.executable_folder = E();
    options.data_root = D();
    options.trace_for_test = [this](std::string_view event) {
      std::lock_guard lock(trace_mutex_);
      trace_.emplace_back(event);
    };
    return options;
  }

  std::vector<std::string> Trace() const {
    std::lock_guard lock(trace_mutex_);
    return trace_;
  }
  int CountTrace(const std::string& event) const {
    int count = 0;
    for (const auto& e : Trace()) count += e == event ? 1 : 0;
    return count;
  }

  // The sensors-category lines logged so far, as "LEVEL text".
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : log_.Entries()) {
      if (entry.category != LogCategory::sensors) continue;
      const char* level = entry.level == LogLevel::ERROR  ? "ERROR "
                          : entry.level == LogLevel::WARN ? "WARN "
                          : entry.level == LogLevel::INFO ? "INFO "
                                                          : "DEBUG ";
      lines.push_back(level + entry.text);
    }
    return lines;
  }
  bool Logged(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  // Starts a fake companion at `program` ourselves (not through a client),
  // serving the endpoint under D, and waits until it listens.
  platform::ChildProcess StartDirectly(const std::filesystem::path& program) {
    platform::SpawnRequest request;
    request.program = program;
    request.argv = {program.string(), std::to_string(::getpid())};
    request.envp = platform::EnvironmentWith({{"ProgramData", D().string()}});
    request.working_directory = "/";
    platform::ChildProcess child;
    EXPECT_EQ(platform::ChildProcess::Spawn(request, child), 0);
    EXPECT_TRUE(kestrune::testing::Eventually(
        [&] { return std::filesystem::exists(Endpoint()); }, std::chrono::seconds(10)));
    return child;
  }

  static void Stop(platform::ChildProcess& child) {
    child.Kill();
    child.WaitForExit(std::chrono::seconds(10));
  }

  kestrune::testing::TempDir root_{"klhm"};
  kestrune::testing::FakeClock fast_clock_;
  kestrune::testing::CaptureLogSink log_;
  std::vector<std::filesystem::path> installed_;
  mutable std::mutex trace_mutex_;
  std::vector<std::string> trace_;  // guarded by trace_mutex_
};

}  // namespace kestrune::hardware::testing
