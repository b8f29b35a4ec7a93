#pragma once

#include <ostream>
#include <string>

#include "Core/che/cloud_advice.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_machine_hash.h"
#include "Core/che/cloud_services.h"
#include "Core/platform/files/registry_store.h"
#include "tests/Core/che/recording_cloud_hooks.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud_rig.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE::testing {

// What the advice client runs on in a test: the fake cloud (TLS, reached
// as the cloud host through the rig's mapping), an endpoint over it,
// recording hooks, a fake clock, a key store in a temporary folder for the
// machine-hash salt, and a database stack (closed until a test opens it).
//
// Threading: as its members; build and destroy it on one thread.
struct AdviceTestRig {
  static constexpr const char* kAdvicePath = "/functions/v1/advice";

  // `open_gate` false keeps the process-wide (closed) gate; `base_url` is
  // the endpoint's host, mapped to the fake either way.
  explicit AdviceTestRig(bool open_gate = true,
                         std::string base_url = kestrune::testing::FakeCloudRig::kBaseUrl);

  // Every advice POST gets `status` with `body`.
  void Answer(std::string body, int status = 200);
  void Answer(kestrune::testing::ScriptedHttpAnswer answer);

  kestrune::testing::FakeCloudServer& Server() { return cloud.Server(); }
  // Services over this rig's members, with `hooks` unless others are given.
  CloudServices Services(CloudEngineHooks* other_hooks = nullptr);

  kestrune::testing::FakeCloudRig cloud;
  CloudEndpoint endpoint;
  RecordingCloudHooks hooks;
  kestrune::testing::FakeClock clock;
  kestrune::testing::TempDir registry_root{"kestrune-cloud-keys"};
  kestrune::platform::RegistryStore registry{registry_root.path()};
  CloudMachineHash machine_hash{registry};
  Database::testing::DatabaseStack database;
};

// A CPU "utilization" event of `value` against `reference`.
ProposedEvent CpuUtilizationEvent(double value, double reference = 90);

// The outputs of one advice call, as the decision manager passes them in.
struct AdviceOutputs {
  bool advised = false;
  std::string en;
  std::string el;
  double warn = 0.0;
  double crit = 0.0;

  bool operator==(const AdviceOutputs&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const AdviceOutputs& o) {
    return out << "{" << o.advised << ", \"" << o.en << "\", \"" << o.el << "\", " << o.warn
               << ", " << o.crit << "}";
  }
};

// One advice call with the outputs starting as `start`.
AdviceOutputs Ask(CloudAdvice& advice, const ProposedEvent& event, AdviceOutputs start = {});

}  // namespace Kestrune::CHE::testing
