/*
 * Builds the machine summary JSON for the cloud exchange from identity fields, hardware facts and
 * component versions. BuildMachineSummary loads the latest hardware snapshot and the machine
 * identity. It returns without building when the snapshot hash equals the last one recorded in the
 * state. Hardware facts come from the snapshot's components, and any that are missing are filled
 * from stored component rows through a fixed list of SQL queries. Versions come from the registry
 * first, then from file versions of binaries in the executable folder. Helper failures drop only
 * their own part, and the state changes only after the whole text is built.
 */
#include "Core/che/machine_summary.h"

#include <json/value.h>

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "Core/che/cloud_text.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/identity_loaders.h"
#include "Core/platform/files/file_version.h"
#include "Core/platform/files/registry_store.h"
#include "Core/platform/base/utf8.h"

namespace Kestrune::CHE {
namespace {

// The product key's UpdatedAt value marks an updated installation.
constexpr const char* kProductKey = "SOFTWARE\\Kestrune";
constexpr const char* kComponentsKey = "SOFTWARE\\Kestrune\\Components";
// The registry read takes at most this many UTF-16 characters, its NUL
// included.
constexpr std::size_t kRegistryTextUnits = 256;

// A component's registry value and its member in "component_versions", with
// the file that stands for it beside the service.
struct SummaryComponent {
  const char* registry_value;
  const char* member;
  const char* file_name;
};
// Each registry value is looked up under kComponentsKey; the file name is used only when the
// registry gives no text.
constexpr std::array<SummaryComponent, 4> kSummaryComponents = {{
    {"Service", "service", "KestruneService"},
    {"Desktop", "desktop", "Kestrune"},
    {"LHM", "lhm", "KestruneLHMService"},
    {"Updater", "updater", "KestruneUpdater"},
}};

// Sets `name` to the text when there is one, as valid UTF-8.
void SetSummaryText(Json::Value& summary, const char* name, const std::string& text) {
  // Empty text leaves the member out entirely rather than writing an empty string.
  if (!text.empty()) summary[name] = kestrune::platform::ToValidUtf8(text);
}

// A property counts as a number only when it is a JSON number.
double SummaryNumber(const Json::Value& properties, const char* name) {
  // A number stored as a string, or any non-object properties value, gives 0.
  if (!properties.isObject()) return 0.0;
  const Json::Value& value = properties[name];
  return value.isNumeric() ? value.asDouble() : 0.0;
}

// Whether the snapshot named all seven hardware facts the summary carries.
bool HardwareComplete(const HardwareSummary& found) {
  // Any one missing fact sends BuildMachineSummary to the stored rows.
  return !found.cpu_model.empty() && !found.gpu_model.empty() && found.memory_gb > 0.0 &&
         !found.disk_model.empty() && !found.disk_type.empty() && found.gpu_count >= 1 &&
         found.disk_count >= 1;
}

// CPU and GPU take the first non-empty name found, and every GPU is counted. Memory is summed over
// all modules, each trying three property names: modules of 16 and 8 give 24. Only the first disk
// supplies model and type, even when they are empty; later disks are only counted.
HardwareSummary HardwareOfSnapshot(const Database::HardwareSnapshotRecord& snapshot) {
  HardwareSummary found;
  for (const auto& component : snapshot.components) {
    const Json::Value& properties = component.properties;
    if (component.component_type == "CPU") {
      if (found.cpu_model.empty()) found.cpu_model = JsonStringMember(properties, "name");
    } else if (component.component_type == "GPU") {
      ++found.gpu_count;
      if (found.gpu_model.empty()) found.gpu_model = JsonStringMember(properties, "name");
    } else if (component.component_type == "Memory") {
      double capacity = SummaryNumber(properties, "memory_capacity_gb");
      if (!(capacity > 0.0)) capacity = SummaryNumber(properties, "capacity_gb");
      if (!(capacity > 0.0)) capacity = SummaryNumber(properties, "capacity");
      found.memory_gb += capacity;
    } else if (component.component_type == "Disk") {
      if (++found.disk_count == 1) {
        found.disk_model = JsonStringMember(properties, "model");
        if (found.disk_model.empty()) {
          found.disk_model = JsonStringMember(properties, "device_model");
        }
        found.disk_type = JsonStringMember(properties, "disk_type");
        if (found.disk_type.empty()) found.disk_type = JsonStringMember(properties, "type");
      }
    }
  }
  return found;
}

// What the snapshot lacks, from the stored component rows.
void FillFromStoredRows(HardwareSummary& found, const CloudServices& services) {
  // Only gaps are filled. Counts and memory are replaced only by positive stored values, so a zero
  // stored count never overrides a snapshot's.
  const HardwareSummary stored = QueryHardwareSummary(services);
  if (found.cpu_model.empty()) found.cpu_model = stored.cpu_model;
  if (found.gpu_model.empty()) found.gpu_model = stored.gpu_model;
  if (found.disk_model.empty()) found.disk_model = stored.disk_model;
  if (found.disk_type.empty()) found.disk_type = stored.disk_type;
  if (!(found.memory_gb > 0.0) && stored.memory_gb > 0.0) found.memory_gb = stored.memory_gb;
  if (found.gpu_count < 1 && stored.gpu_count > 0) found.gpu_count = stored.gpu_count;
  if (found.disk_count < 1 && stored.disk_count > 0) found.disk_count = stored.disk_count;
}

void SetSummaryHardware(Json::Value& summary, const HardwareSummary& found) {
  SetSummaryText(summary, "cpu_model", found.cpu_model);
  SetSummaryText(summary, "gpu_model_primary", found.gpu_model);
  if (found.memory_gb > 0.0) summary["total_ram_gb"] = found.memory_gb;
  SetSummaryText(summary, "disk_primary_model", found.disk_model);
  SetSummaryText(summary, "disk_primary_type", found.disk_type);
  if (found.gpu_count > 0) summary["gpu_count"] = found.gpu_count;
  if (found.disk_count > 0) summary["disk_count"] = found.disk_count;
}

// Who the machine is, without its user or computer name: the cloud
// exchange is pseudonymous.
void SetSummaryIdentity(Json::Value& summary, const Database::MachineIdentityRecord& identity,
                        kestrune::platform::RegistryStore& registry) {
  // A company name of "--" is treated as none.
  if (identity.company_name != "--") SetSummaryText(summary, "company_name", identity.company_name);
  SetSummaryText(summary, "windows_version", identity.windows_version);
  if (identity.installation_date > 0) {
    summary["installation_date"] = Json::Int64(identity.installation_date);
  }
  if (identity.last_seen > 0) summary["last_seen"] = Json::Int64(identity.last_seen);
  // Always written, even when zero, unlike the other fields.
  summary["total_runtime_hours"] = identity.total_runtime_hours;
  SetSummaryText(summary, "installer_version", identity.installer_version);
  // A non-empty UpdatedAt overrides whatever installation type the identity holds.
  if (!ReadHklmString(registry, kProductKey, "UpdatedAt").empty()) {
    summary["installation_type"] = "updated";
  } else {
    SetSummaryText(summary, "installation_type", identity.installation_type);
  }
}

// The installed versions of the product's parts; an error leaves them out
// and the rest of the summary stands.
void SetComponentVersions(Json::Value& summary, const CloudServices& services) {
  // Registry versions come first. When the executable folder is known, every component still
  // missing gets its file's version, possibly empty, and smartctl and jsoncpp always come from
  // their files.
  try {
    Json::Value versions(Json::objectValue);
    for (const auto& component : kSummaryComponents) {
      const std::string text =
          ReadHklmString(*services.registry, kComponentsKey, component.registry_value);
      if (!text.empty()) versions[component.member] = NormalizeVersionString(text);
    }
    if (const std::optional<std::filesystem::path> folder = services.executable_folder()) {
      const auto file_version = [&folder](const char* file_name) {
        return NormalizeVersionString(kestrune::platform::FileVersionString(*folder / file_name));
      };
      for (const auto& component : kSummaryComponents) {
        if (!versions.isMember(component.member)) {
          versions[component.member] = file_version(component.file_name);
        }
      }
      versions["smartctl"] = file_version("smartctl");
      versions["jsoncpp"] = file_version("libjsoncpp.so");
    }
    // Only a version that says something stands in for the installer's.
    const std::string service = versions.get("service", "").asString();
    summary["component_versions"] = std::move(versions);
    // SetSummaryIdentity writes installer_version only when it is non-empty, so this fills only
    // that gap.
    if (!summary.isMember("installer_version") && !service.empty()) {
      summary["installer_version"] = service;
    }
  } catch (const std::exception&) {
    // The member may already have been set when a later step throws; removing it leaves no partial
    // versions object.
    summary.removeMember("component_versions");
  }
}

// One of the hardware queries and what its first row fills. Every stored
// row counts, not only the newest snapshot's; cells arrive as text, and a
// number that does not convert throws.
using SummaryRow = std::vector<std::string>;
struct SummaryQuery {
  const char* sql;
  void (*fill)(HardwareSummary& summary, const SummaryRow& row);
};
// Each query fills one field from its first row, and the CPU, GPU and memory queries take the
// newest row by id. The disk query takes the lowest component index instead. The order matters:
// std::stoi or std::stod throwing ends QueryHardwareSummary, so a bad GPU count leaves the GPU
// model, memory and disks at their defaults.
constexpr std::array<SummaryQuery, 6> kSummaryQueries = {{
    {"SELECT model FROM hardware_components WHERE component_type='CPU' ORDER BY id DESC LIMIT 1",
     [](HardwareSummary& summary, const SummaryRow& row) { summary.cpu_model = row[0]; }},
    {"SELECT COUNT(*) FROM hardware_components WHERE component_type='GPU'",
     [](HardwareSummary& summary, const SummaryRow& row) {
       summary.gpu_count = std::stoi(row[0]);
     }},
    {"SELECT model FROM hardware_components WHERE component_type='GPU' ORDER BY id DESC LIMIT 1",
     [](HardwareSummary& summary, const SummaryRow& row) { summary.gpu_model = row[0]; }},
    {"SELECT memory_capacity_gb FROM hardware_components WHERE component_type='Memory' ORDER BY "
     "id DESC LIMIT 1",
     [](HardwareSummary& summary, const SummaryRow& row) {
       // An empty cell gives 0 instead of letting std::stod throw.
       summary.memory_gb = row[0].empty() ? 0.0 : std::stod(row[0]);
     }},
    {"SELECT COUNT(*) FROM hardware_components WHERE component_type='Disk'",
     [](HardwareSummary& summary, const SummaryRow& row) {
       summary.disk_count = std::stoi(row[0]);
     }},
    {"SELECT model, disk_type FROM hardware_components WHERE component_type='Disk' ORDER BY "
     "component_index ASC, id ASC LIMIT 1",
     [](HardwareSummary& summary, const SummaryRow& row) {
       summary.disk_model = row[0];
       // The size check guards against a row that came back with a single cell.
       if (row.size() > 1) summary.disk_type = row[1];
     }},
}};

}  // namespace

// Cuts at the first '+', then at the first '-', then trims spaces and tabs. For example, "
// 2.4.1-beta+abc " becomes " 2.4.1-beta", then " 2.4.1", then "2.4.1". find returning npos keeps
// the whole text, and blank text gives "".
std::string NormalizeVersionString(std::string_view text) {
  text = text.substr(0, text.find('+'));
  text = text.substr(0, text.find('-'));
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string ReadHklmString(kestrune::platform::RegistryStore& registry, std::string_view subkey,
                           std::string_view name) {
  using kestrune::platform::RegistryValue;
  const std::optional<RegistryValue> value =
      registry.ReadValue(kestrune::platform::RegistryHive::LocalMachine, subkey, name);
  // A missing value or one that is not a string reads as empty text.
  if (!value || value->type != RegistryValue::Type::String) return {};
  std::string text = kestrune::platform::ToValidUtf8(value->text);
  // The limit counts UTF-16 units with room for the NUL: 255 units are kept, and 256 or more give
  // empty text rather than a cut one.
  if (kestrune::platform::Utf8ToUtf16(text).size() >= kRegistryTextUnits) return {};
  return text;
}

HardwareSummary QueryHardwareSummary(const CloudServices& services) {
  HardwareSummary summary;
  try {
    Database::DbOperationsHandler& database = *services.Resolved().database;
    Database::DbOperationsHandler::Rows rows;
    for (const SummaryQuery& query : kSummaryQueries) {
      // Rows are cleared before each query so that a failed query cannot leave the previous
      // query's rows behind.
      rows.clear();
      // Only a query that succeeded with a row holding a cell counts.
      if (database.QueryRows(query.sql, rows).success && !rows.empty() && !rows.front().empty()) {
        query.fill(summary, rows.front());
      }
    }
  } catch (const std::exception&) {
    // A cell that is not a number ends the reading with what was found.
  }
  return summary;
}

bool BuildMachineSummary(MachineSummaryState& state, const CloudServices& services) {
  try {
    const CloudServices resolved = services.Resolved();
    Database::DbOperationsHandler& database = *resolved.database;
    const auto snapshot = Database::LoadLatestHardwareSnapshot(database);
    // The identity is checked before update_last_seen and loaded again afterwards, so the summary
    // carries the updated last-seen time.
    if (!Database::LoadMachineIdentity(database)) return false;
    try {
      resolved.update_last_seen();
    } catch (...) {
      // The last-seen time is the database's bookkeeping; the summary goes on.
    }
    const auto identity = Database::LoadMachineIdentity(database);
    if (!identity) return false;

    // With no snapshot the fingerprint is "", so once a summary has been built without one, later
    // calls without one return false.
    const std::string fingerprint = snapshot ? snapshot->snapshot_hash : std::string();
    if (state.have_snapshot_hash && fingerprint == state.last_snapshot_hash) return false;

    Json::Value summary(Json::objectValue);
    SetSummaryIdentity(summary, *identity, *resolved.registry);
    HardwareSummary hardware;
    if (snapshot) hardware = HardwareOfSnapshot(*snapshot);
    // Stored rows are consulted when there is no snapshot or when it lacks any of the seven facts.
    if (!snapshot || !HardwareComplete(hardware)) FillFromStoredRows(hardware, resolved);
    SetSummaryHardware(summary, hardware);
    SetComponentVersions(summary, resolved);

    // Built in full before the state changes, so a failure leaves it as it was.
    std::string text = WriteCompactJson(summary);
    std::string hash = fingerprint;
    // Only these moves change the state, and machine_summary_pending marks the new text as waiting
    // to be sent.
    state.machine_summary_json = std::move(text);
    state.last_snapshot_hash = std::move(hash);
    state.have_snapshot_hash = true;
    state.machine_summary_pending = true;
    return true;
  } catch (...) {
    // Any failure returns false and leaves the state as it was.
    return false;
  }
}

}  // namespace Kestrune::CHE
