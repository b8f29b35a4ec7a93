#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/firmware/bios_values.h"
#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"

namespace kestrune::hardware::testing {

// Firmware values by name, as stored; absent otherwise.
//
// Threading: one thread at a time.
class FakeBiosValues final : public platform::BiosValueSource {
 public:
  FakeBiosValues& Set(const std::string& name, std::uint32_t type, std::string bytes) {
    values_[name] = {type, std::move(bytes)};
    return *this;
  }
  FakeBiosValues& SetString(const std::string& name, const std::string& text) {
    return Set(name, platform::kBiosValueString, text + std::string(1, '\0'));
  }
  void Erase(const std::string& name) { values_.erase(name); }

  std::optional<platform::BiosValue> Read(std::string_view name) override {
    const auto found = values_.find(std::string(name));
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, platform::BiosValue> values_;
};

// A test that sees every line of the sensors category, at every level.
class SensorLogTest : public ::testing::Test {
 protected:
  SensorLogTest() {
    Logger::Instance().SetComponentLevel(LogCategory::sensors, LogLevel::TRACE);
    Logger::Instance().AttachSink(&log_);
  }
  ~SensorLogTest() override {
    Logger::Instance().DetachSink(&log_);
    Logger::Instance().SetComponentLevel(LogCategory::sensors, std::nullopt);
  }

  // How many lines carry exactly `text`.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& entry : log_.Entries()) n += entry.text == text ? 1 : 0;
    return n;
  }

  kestrune::testing::CaptureLogSink log_;
};

}  // namespace kestrune::hardware::testing
