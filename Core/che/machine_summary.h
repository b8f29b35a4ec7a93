#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Core/che/cloud_services.h"

namespace kestrune::platform {
class RegistryStore;
}  // namespace kestrune::platform

namespace Kestrune::CHE {

// Hardware facts from the stored inventory rows, for what the newest
// snapshot lacks.
struct HardwareSummary {
  std::string cpu_model;
  std::string gpu_model;
  double memory_gb = 0.0;
  std::string disk_model;
  std::string disk_type;
  std::int32_t gpu_count = 0;
  std::int32_t disk_count = 0;
};

// The exporter's record of the machine summary it attaches to rollups.
struct MachineSummaryState {
  std::string last_snapshot_hash;    // snapshot behind the current summary
  std::string machine_summary_json;  // compact JSON of the summary
  bool have_snapshot_hash = false;
  bool machine_summary_pending = true;  // not yet attached to a rollup
};

// Rebuilds the summary when the newest hardware snapshot changed (or on the
// first call); true when a new one was stored in `state` (and marked
// pending). Queues a last-seen write of the identity on every call that
// finds an identity. Never throws.
bool BuildMachineSummary(MachineSummaryState& state, const CloudServices& services = {});

// Six queries over every stored hardware component; stops at the first
// query that throws and returns what it filled.
HardwareSummary QueryHardwareSummary(const CloudServices& services = {});

// A version text without build metadata ("+...") and pre-release tag
// ("-..."), blanks and tabs trimmed: "  2.4.1-beta.3+77 " gives "2.4.1".
std::string NormalizeVersionString(std::string_view text);

// The text value `name` of the machine-wide key `subkey`, as valid UTF-8;
// "" when the key or value is missing, is a number, or is 256 characters or
// longer (the size the summary reads at most).
std::string ReadHklmString(kestrune::platform::RegistryStore& registry, std::string_view subkey,
                           std::string_view name);

}  // namespace Kestrune::CHE
