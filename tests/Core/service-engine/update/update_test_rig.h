#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Core/platform/files/registry_store.h"
#include "Core/platform/service/systemd_service_lookup.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/config_settings.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/service-engine/fake_service_control_layer.h"
#include "tests/Core/service-engine/update/feed_signing_key.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace kestrune::testing {

// The services of an update manager that reaches nothing of the machine:
// a temporary install tree (<root>/inst/bin) and data folder (<root>/data),
// a store in the data folder, the feeds' signing key installed as trusted
// (and no built-in key), a fake clock, environment and service
// manager, settings the test sets, and a systemd lookup over an empty host
// root. Tests that need a real process list, spawn function or feed client
// set those members before calling Services().
//
// Threading: set up on the test's thread; the manager's threading holds.
struct UpdateTestRig {
  UpdateTestRig() {
    std::filesystem::create_directories(executable_folder);
    std::filesystem::create_directories(data_folder);
    FeedSigningKey::Feed().InstallIn(data_folder);
  }

  Kestrune::UpdateManagerServices Services() {
    Kestrune::UpdateManagerServices services;
    services.clock = &clock;
    services.environment = &environment;
    services.settings = [this] { return settings; };
    services.registry = &registry;
    services.service_control = &service_control;
    services.systemd = &systemd;
    services.executable_folder = executable_folder;
    services.data_folder = data_folder;
    services.built_in_update_key = "";  // whatever key the build was configured with
    return services;
  }

  TempDir temp{"kestrune-update"};
  std::filesystem::path executable_folder = temp / "inst" / "bin";
  std::filesystem::path data_folder = temp / "data";
  FakeClock clock;
  FakeEnvironment environment;
  Kestrune::ConfigSettings settings;
  platform::RegistryStore registry{data_folder};
  FakeServiceControlLayer service_control;
  platform::SystemdServiceLookup systemd{platform::HostRoot(temp / "host")};
};

// The update code's log lines while it lives, each as "LEVEL text".
//
// Threading: lines may be logged from any thread.
class UpdateLogCapture {
 public:
  UpdateLogCapture() { Logger::Instance().AttachSink(&sink_); }
  ~UpdateLogCapture() { Logger::Instance().DetachSink(&sink_); }
  UpdateLogCapture(const UpdateLogCapture&) = delete;
  UpdateLogCapture& operator=(const UpdateLogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : sink_.Entries()) {
      if (entry.category != LogCategory::service_engine) continue;
      lines.push_back(LevelWord(entry.level) + " " + entry.text);
    }
    return lines;
  }
  void Clear() { sink_.Clear(); }

 private:
  static std::string LevelWord(LogLevel level) {
    switch (level) {
      case LogLevel::ERROR: return "ERROR";
      case LogLevel::WARN: return "WARN";
      case LogLevel::INFO: return "INFO";
      default: return "OTHER";
    }
  }

  CaptureLogSink sink_;
};

}  // namespace kestrune::testing
