#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "update_manifest.pb.h"

namespace kestrune::platform {
class Clock;
class RegistryStore;
}  // namespace kestrune::platform

namespace Kestrune {

// The installed version of each component and the time of the last
// finished update, as the machine's store records them: the text value
// "UpdatedAt" of "SOFTWARE\Kestrune" and one text value per component in
// "SOFTWARE\Kestrune\Components". The HTTP version routes read the same
// values, so this layout is shared with them.
struct InstalledVersions {
  std::unordered_map<kestrune::update::ComponentName, std::string> versions;
  std::string updated_at;  // empty when absent

  bool Empty() const { return versions.empty() && updated_at.empty(); }
};

// The store keys and value names of the layout above.
inline constexpr const char* kUpdateBaseKey = "SOFTWARE\\Kestrune";
inline constexpr const char* kUpdateComponentsKey = "SOFTWARE\\Kestrune\\Components";
inline constexpr const char* kUpdatedAtValue = "UpdatedAt";
// The timestamp_unix of the last manifest whose signature verified, in
// decimal, in "SOFTWARE\Kestrune".
inline constexpr const char* kManifestTimestampValue = "ManifestTimestamp";

// The longest texts read back, in UTF-16 units: longer ones count as absent.
inline constexpr std::size_t kMaxUpdatedAtUnits = 127;
inline constexpr std::size_t kMaxVersionUnits = 511;

// The free functions below keep no state and take no lock of their own;
// the store serialises its writes (across processes too). A reader running
// beside a writer of several values may see some old and some new.
//
// Threading: any thread.

// "Desktop", "Service", "LHM", "UI", "DLLS", "SMARTCTL", "Updater"; empty
// for COMPONENT_NAME_UNSPECIFIED and any other number.
std::string ComponentRegistryValueName(kestrune::update::ComponentName name);

// Fills `out` (cleared first). True when read or when nothing is recorded
// yet; false, with a logged line, when the store cannot be read.
bool ReadInstalledVersions(const kestrune::platform::RegistryStore& store, InstalledVersions& out);

// Records one component's version; false for a component without a value
// name (nothing written, nothing logged) or a failed write (logged).
bool WriteInstalledVersion(kestrune::platform::RegistryStore& store,
                           kestrune::update::ComponentName name, const std::string& version);

// Records every entry; entries without a value name are skipped. An empty
// map touches nothing. A failed write is logged and the others are still
// written; true when none failed.
bool WriteInstalledVersions(
    kestrune::platform::RegistryStore& store,
    const std::unordered_map<kestrune::update::ComponentName, std::string>& versions);

// The recorded timestamp of the last accepted manifest: nothing when none
// is recorded (or the value is not a decimal number, which no writer
// makes); false, with a logged line, when the store cannot be read.
bool ReadLastManifestTimestamp(const kestrune::platform::RegistryStore& store,
                               std::optional<std::int64_t>& out);

// Records `timestamp` as the last accepted manifest's; false, logged, when
// it cannot be written.
bool WriteLastManifestTimestamp(kestrune::platform::RegistryStore& store, std::int64_t timestamp);

// Records the wall time of `clock` as "UpdatedAt",
// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
bool WriteUpdatedAtNow(kestrune::platform::RegistryStore& store,
                       const kestrune::platform::Clock& clock);

}  // namespace Kestrune
