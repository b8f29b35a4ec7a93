#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/cloud_machine_hash.h"
#include "Core/che/cloud_services.h"
#include "Core/platform/files/registry_store.h"
#include "Core/shared-utils/config_manager.h"
#include "tests/Core/che/recording_cloud_hooks.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud_rig.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE::testing {

inline constexpr const char* kRollupTarget = "/functions/v1/ingest-rollup";
inline constexpr const char* kSignaturesTarget = "/functions/v1/ingest-signatures";
// 2024-03-05 10:00:00 UTC.
inline constexpr std::int64_t kMarchFifthTenUtc = 1709632800;

kestrune::testing::ScriptedHttpAnswer Reply(int status, std::string body);
// Closes the connection after reading the request.
kestrune::testing::ScriptedHttpAnswer NoAnswer();
// The parsed text; a test failure when it is not JSON.
Json::Value ParseTestJson(const std::string& text);

// One exporter over the fake TLS cloud, a database of its own, a key store
// and a configuration file (kestrune.conf holding `conf`) in temporary
// folders, a fake clock set to `wall_seconds` before the exporter is built,
// and recording hooks. The fake acknowledges every rollup and signatures
// upload until a test scripts otherwise.
//
// Threading: the exporter's contract; the server may be read from any
// thread.
struct ExporterBench {
  explicit ExporterBench(std::int64_t wall_seconds = kMarchFifthTenUtc + 15 * 60,
                         const std::string& conf = "");

  // Replaces kestrune.conf and loads it.
  void WriteConf(const std::string& text);
  // One sample of the golden rollup's values under `label`.
  void Sample(const std::string& label = "Working", double cpu = 40.0);
  // Runs statements on the stack's connection; a test failure on error.
  void Exec(const std::string& sql);

  std::vector<kestrune::testing::RecordedHttpRequest> Requests(const std::string& method,
                                                               const std::string& target) const;
  std::vector<kestrune::testing::RecordedHttpRequest> Rollups() const;
  std::vector<kestrune::testing::RecordedHttpRequest> SignatureUploads() const;
  // The newest rollup body, parsed.
  Json::Value LastRollup() const;

  kestrune::testing::FakeClock clock;
  Database::testing::DatabaseStack stack;
  kestrune::testing::TempDir root{"kestrune-exporter"};
  kestrune::testing::FakeEnvironment environment;
  kestrune::testing::FakeElevationProbe elevation{false};
  ConfigManager config{environment, elevation};
  kestrune::platform::RegistryStore registry{root.path()};
  CloudMachineHash machine_hash{registry};
  mutable kestrune::testing::FakeCloudRig rig;
  CloudEndpoint endpoint{kestrune::testing::FakeCloudRig::kBaseUrl, rig.ClientOptions()};
  RecordingCloudHooks hooks;
  int last_seen_writes = 0;
  CloudServices services;
  std::optional<CloudExporter> exporter;
};

}  // namespace Kestrune::CHE::testing
