#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"

namespace kestrune::testing {

// Records what the process logger writes while it lives, every level and
// category included.
class ServiceMainLog {
 public:
  ServiceMainLog() {
    Logger::Instance().SetGlobalLevel(LogLevel::TRACE);
    Logger::Instance().ResetComponentLevels();
    Logger::Instance().AttachSink(&sink_);
  }
  ~ServiceMainLog() { Logger::Instance().DetachSink(&sink_); }
  ServiceMainLog(const ServiceMainLog&) = delete;
  ServiceMainLog& operator=(const ServiceMainLog&) = delete;

  // Texts (caller stamp removed) of `category` at `level`, oldest first.
  std::vector<std::string> Texts(LogLevel level,
                                 LogCategory category = LogCategory::service_main) const {
    std::vector<std::string> texts;
    for (const auto& entry : sink_.Entries()) {
      if (entry.level == level && entry.category == category) texts.push_back(entry.text);
    }
    return texts;
  }
  // Lines of any level and category whose text contains `part`.
  int Count(std::string_view part) const {
    int n = 0;
    for (const auto& entry : sink_.Entries()) {
      if (entry.text.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  // Every text, oldest first.
  std::vector<std::string> All() const {
    std::vector<std::string> texts;
    for (const auto& entry : sink_.Entries()) texts.push_back(entry.text);
    return texts;
  }

 private:
  CaptureLogSink sink_;
};

// Moves a manual clock on in steps while one thread sleeps on it: each step
// waits (in real time) until that thread is parked again, so every step is
// seen by the thread before the next.
class ClockStepper {
 public:
  explicit ClockStepper(FakeClock& clock) : clock_(clock) {
    EXPECT_TRUE(clock_.WaitForParkedWait(1)) << "nothing sleeps on the clock";
  }

  void Step(FakeClock::Duration duration) {
    const std::size_t seen = clock_.Waits().size();
    clock_.Advance(duration);
    // A step can start real work (smartctl runs of a sanitized fake), which
    // a busy machine may take well over ten seconds to finish.
    EXPECT_TRUE(clock_.WaitForParkedWait(seen + 1, std::chrono::seconds(60)))
        << "the sleeper did not come back";
  }
  void Seconds(int count) {
    for (int i = 0; i < count; ++i) Step(std::chrono::seconds(1));
  }

 private:
  FakeClock& clock_;
};

}  // namespace kestrune::testing
