#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Core/platform/base/elevation.h"
#include "Core/platform/files/registry_store.h"

namespace kestrune::service {

// What the monitoring can do on this machine right now, as seven flags in
// the order the system-status document prints them.
struct SystemCapabilities {
  bool adminRights = false;        // the process runs elevated
  bool lhmAvailable = false;       // the companion sensor program is ready
  bool smartmonAvailable = false;  // a smartctl executable was found
  bool cdiAvailable = false;       // a SMART library file lies beside the executable
  bool adv = false;                // "EnableAdvancedSensors" is a non-zero DWORD
  bool r0 = false;                 // the sensor driver's service "PawnIO" runs
  bool dcm = false;                // the hardware monitor has its vendor interface
};

// Where the probe looks. The defaults describe this machine; tests replace
// any of them.
struct CapabilityProbeSources {
  const platform::ElevationProbe* elevation = &platform::SystemElevationProbe();
  // The folder of the running executable.
  std::function<std::string()> executable_directory;
  // The key store that holds HKLM "Software\Kestrune".
  const platform::RegistryStore* registry = nullptr;
  // Whether the named service is running. The default asks the product's
  // service manager, which knows no service but its own, so a driver
  // service never installed there reads as not running.
  std::function<bool(const std::string& service)> service_running;
  // Where the distribution installs smartctl.
  std::filesystem::path system_smartctl = "/usr/sbin/smartctl";
};

// The sources of this machine: the real elevation flag, the executable's
// folder, the product's key store and the service manager's query.
CapabilityProbeSources SystemCapabilityProbeSources();

// Probes adminRights, smartmonAvailable, cdiAvailable, adv and r0 afresh,
// copies `lhm_ready` into lhmAvailable and leaves dcm false. Nothing is
// cached. Throws std::filesystem::filesystem_error when a candidate file's
// status fails for a reason other than its absence.
//
// Threading: keeps no state and takes no lock; callable from several
// threads at once.
SystemCapabilities ProbeSystemCapabilities(bool lhm_ready);
SystemCapabilities ProbeSystemCapabilities(bool lhm_ready, const CapabilityProbeSources& sources);

// The running executable's folder: its path cut before the last "/", the
// whole text when it has none, empty when the path is unknown.
std::string GetExecutableDirectory();

// True at the first path whose status (following links) can be read,
// whatever its type. ENOENT, ENOTDIR and ENAMETOOLONG count as absent; any
// other error throws std::filesystem::filesystem_error for "exists".
bool AnyPathExists(const std::vector<std::string>& paths);

// "<folder>/smartctl64.exe", "<folder>/smartctl.exe", "<folder>/smartctlx64.exe",
// "<folder>/smartctl", then `system_smartctl`.
bool IsSmartctlPresent(const std::string& folder, const std::filesystem::path& system_smartctl);

// "<folder>/libcdi64.dll", "<folder>/libcdi32.dll", "<folder>/libcdi.dll".
bool IsLibcdiPresent(const std::string& folder);

}  // namespace kestrune::service
