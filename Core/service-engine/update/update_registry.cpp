/*
 * Reads and writes the update state kept under the machine hive through RegistryStore: each
 * component's installed version, the last update's time and the last accepted manifest's
 * timestamp. Readers treat a missing key as nothing recorded yet and succeed with empty results;
 * any other non-zero status is logged and fails. Writers first probe the hive by reading the key,
 * so a broken store fails before anything changes. Components map to value names through
 * ComponentDisplayName, and a component without a name is never read or written.
 */
#include "Core/service-engine/update/update_registry.h"

#include <charconv>
#include <optional>
#include <system_error>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/base/utf8.h"
#include "Core/platform/files/registry_store.h"
#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

namespace {

using kestrune::platform::RegistryHive;
using kestrune::platform::RegistryKeyRead;
using kestrune::platform::RegistryStore;
using kestrune::platform::RegistryValue;

// The status the store returns for a key that does not exist; every reader and probe here accepts
// it next to 0.
constexpr int kRegistryNotFound = 2;

void LogUpdateRegistryError(const std::string& text) {
  Logger::Instance().Log(LogCategory::service_engine, LogLevel::ERROR, text);
}

// A text value of `read` by name (case ignored), within `max_units` UTF-16
// units; nothing for a missing value, a number, an over-long text or one
// that is not UTF-8.
std::optional<std::string> RegistryTextWithin(const RegistryKeyRead& read, std::string_view name,
                                              std::size_t max_units) {
  // The first value whose lowered name matches decides the result; later values of the same name
  // are never looked at.
  const std::string wanted = kestrune::platform::ToLowerAscii(name);
  for (const auto& value : read.values) {
    if (kestrune::platform::ToLowerAscii(value.name) != wanted) continue;
    if (value.value.type != RegistryValue::Type::String) return std::nullopt;
    const std::string& text = value.value.text;
    // The limit counts UTF-16 units, not bytes: "é" is two UTF-8 bytes but one unit.
    const std::u16string wide = kestrune::platform::Utf8ToUtf16(text);
    // A non-empty text whose conversion comes back empty is taken as invalid UTF-8; an empty text
    // passes as an empty value.
    if (!text.empty() && wide.empty()) return std::nullopt;
    if (wide.size() > max_units) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

// The store has no separate open step: a key exists once a value is
// written into it. "Opening for writing" is checking that the hive can be
// read, so a broken store fails before any value is changed, and nothing
// is created for a write that never happens.
bool OpenOrCreateKeyForWriting(const RegistryStore& store, std::string_view key,
                               const char* failure_text) {
  const int status = store.ReadKeyValues(RegistryHive::LocalMachine, key).status;
  // A missing key is fine here because the later SetString writes into it anyway.
  if (status == 0 || status == kRegistryNotFound) return true;
  LogUpdateRegistryError(failure_text + std::to_string(status));
  return false;
}

bool OpenOrCreateBaseKey(const RegistryStore& store) {
  return OpenOrCreateKeyForWriting(store, kUpdateBaseKey,
                                   "Failed to open Kestrune registry key: ");
}

bool OpenOrCreateComponentsKey(const RegistryStore& store) {
  // The base key is probed first, so a hive that cannot be read is logged with the base key's
  // message and the components key is never read.
  if (!OpenOrCreateBaseKey(store)) return false;
  return OpenOrCreateKeyForWriting(store, kUpdateComponentsKey,
                                   "Failed to open Kestrune registry components key: ");
}

bool WriteComponentValue(RegistryStore& store, const std::string& value_name,
                         const std::string& version) {
  const int status =
      store.SetString(RegistryHive::LocalMachine, kUpdateComponentsKey, value_name, version);
  if (status == 0) return true;
  LogUpdateRegistryError("Failed to write registry value '" + value_name + "' (" +
                         std::to_string(status) + ").");
  return false;
}

}  // namespace

std::string ComponentRegistryValueName(kestrune::update::ComponentName name) {
  if (name == kestrune::update::COMPONENT_NAME_UNSPECIFIED) return {};
  const std::string display = ComponentDisplayName(name);
  // ComponentDisplayName's "UNKNOWN" becomes empty, and callers use an empty name to skip or
  // refuse the component.
  return display == "UNKNOWN" ? std::string() : display;
}

bool ReadInstalledVersions(const RegistryStore& store, InstalledVersions& out) {
  // Cleared before any read, so every early return, including a failure, leaves no values from an
  // earlier call.
  out = {};
  const RegistryKeyRead base = store.ReadKeyValues(RegistryHive::LocalMachine, kUpdateBaseKey);
  if (base.status == kRegistryNotFound) return true;
  if (base.status != 0) {
    LogUpdateRegistryError("Failed to open Kestrune registry: " + std::to_string(base.status));
    return false;
  }
  // An absent, non-text, invalid or over-long UpdatedAt leaves updated_at empty without failing
  // the read.
  if (auto text = RegistryTextWithin(base, kUpdatedAtValue, kMaxUpdatedAtUnits)) {
    out.updated_at = *text;
  }
  const RegistryKeyRead components =
      store.ReadKeyValues(RegistryHive::LocalMachine, kUpdateComponentsKey);
  // The base key can exist without the components key, so updated_at may be filled while versions
  // stays empty.
  if (components.status == kRegistryNotFound) return true;
  if (components.status != 0) {
    LogUpdateRegistryError("Failed to open components subkey: " +
                           std::to_string(components.status));
    return false;
  }
  // Only these seven names are looked up; any other value in the components key is ignored.
  for (const auto name :
       {kestrune::update::DESKTOP, kestrune::update::SERVICE, kestrune::update::LHM,
        kestrune::update::UI, kestrune::update::DLLS, kestrune::update::SMARTCTL,
        kestrune::update::UPDATER}) {
    if (auto text = RegistryTextWithin(components, ComponentRegistryValueName(name),
                                       kMaxVersionUnits)) {
      out.versions[name] = *text;
    }
  }
  return true;
}

bool WriteInstalledVersion(RegistryStore& store, kestrune::update::ComponentName name,
                           const std::string& version) {
  // The store is probed before the name is checked, so an unnamed component still costs one read
  // and then fails unlogged.
  if (!OpenOrCreateComponentsKey(store)) return false;
  const std::string value_name = ComponentRegistryValueName(name);
  if (value_name.empty()) return false;
  return WriteComponentValue(store, value_name, version);
}

bool WriteInstalledVersions(
    RegistryStore& store,
    const std::unordered_map<kestrune::update::ComponentName, std::string>& versions) {
  // Returns before the probe, so an empty map never reads the store and always succeeds.
  if (versions.empty()) return true;
  if (!OpenOrCreateComponentsKey(store)) return false;
  bool all_written = true;
  // The map's iteration order is unspecified, so the write order is too; a failed write does not
  // stop the rest.
  for (const auto& [name, version] : versions) {
    const std::string value_name = ComponentRegistryValueName(name);
    if (value_name.empty()) continue;
    if (!WriteComponentValue(store, value_name, version)) all_written = false;
  }
  return all_written;
}

bool ReadLastManifestTimestamp(const RegistryStore& store, std::optional<std::int64_t>& out) {
  out.reset();
  const RegistryKeyRead base = store.ReadKeyValues(RegistryHive::LocalMachine, kUpdateBaseKey);
  if (base.status == kRegistryNotFound) return true;
  if (base.status != 0) {
    LogUpdateRegistryError("Failed to open Kestrune registry: " + std::to_string(base.status));
    return false;
  }
  // 32 units is more than the 20 characters of the longest int64 in decimal, such as
  // "-9223372036854775808".
  const std::optional<std::string> text = RegistryTextWithin(base, kManifestTimestampValue, 32);
  if (!text) return true;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must parse: "1700000000" sets out, while "12x", " 12" or "+12" leave it empty
  // and still return true.
  if (error == std::errc() && end == text->data() + text->size()) out = value;
  return true;
}

bool WriteLastManifestTimestamp(RegistryStore& store, std::int64_t timestamp) {
  const int status = store.SetString(RegistryHive::LocalMachine, kUpdateBaseKey,
                                     kManifestTimestampValue, std::to_string(timestamp));
  if (status == 0) return true;
  LogUpdateRegistryError("Failed to write ManifestTimestamp registry value (" +
                         std::to_string(status) + ").");
  return false;
}

bool WriteUpdatedAtNow(RegistryStore& store, const kestrune::platform::Clock& clock) {
  if (!OpenOrCreateBaseKey(store)) return false;
  // The wall time becomes ticks for FormatUtcTimestamp, with milliseconds, the form
  // ReadInstalledVersions hands back as updated_at.
  const std::string text =
      FormatUtcTimestamp(kestrune::platform::ToWallTicks(clock.WallNow()), true);
  const int status =
      store.SetString(RegistryHive::LocalMachine, kUpdateBaseKey, kUpdatedAtValue, text);
  if (status == 0) return true;
  LogUpdateRegistryError("Failed to write UpdatedAt registry value (" + std::to_string(status) +
                         ").");
  return false;
}

}  // namespace Kestrune
