/*
 * Probes what monitoring the machine supports and returns the result as SystemCapabilities flags.
 * Each probe reads one source from CapabilityProbeSources: the elevation probe, the executable's
 * folder for bundled smartctl and SMART library files, a registry value for advanced sensors, and
 * a service query for the sensor driver. SystemCapabilityProbeSources fills those sources for the
 * real machine, and tests pass their own to the two-argument ProbeSystemCapabilities. The file
 * checks go through AnyPathExists, which treats missing paths as absent and throws on other status
 * errors.
 */
#include "Bridge/browser/grpc-server/system_capabilities.h"

#include <cerrno>
#include <system_error>

#include "Core/platform/files/data_folders.h"
#include "Core/platform/service/linux_service_control_layer.h"
#include "Core/platform/base/process.h"

namespace kestrune::service {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRegistryKey = "Software\\Kestrune";
constexpr const char* kAdvancedSensorsValue = "EnableAdvancedSensors";
constexpr const char* kSensorDriverService = "PawnIO";

// Asks the product's service manager; a service it does not know (or a
// manager that cannot be reached) is not running. A service without a
// record is answered without opening the manager, which would create its
// folders.
bool ServiceRunning(const std::string& service) {
  const auto product = platform::ProductFolder();
  // A missing product folder, or a name the layer rejects, answers false before any file or the
  // manager is touched.
  if (!product || !platform::LinuxServiceControlLayer::IsValidServiceName(service)) return false;
  platform::LinuxServiceControlLayer layer(*product);
  std::error_code ec;
  if (!fs::exists(layer.ServiceRecordPath(service), ec)) return false;
  platform::ManagerHandle manager;
  platform::ServiceHandle handle;
  platform::ServiceStatusProcess status;
  // Each step runs only if the one before returned kErrorSuccess. Any failing step, or a state
  // other than kServiceRunning such as a stopped service, gives false.
  return layer.OpenSCManager(platform::kScManagerConnect, manager) == platform::kErrorSuccess &&
         layer.OpenService(manager, service, platform::kServiceQueryStatus, handle) ==
             platform::kErrorSuccess &&
         layer.QueryServiceStatusEx(handle, status) == platform::kErrorSuccess &&
         status.status.current_state == platform::kServiceRunning;
}

bool AdvancedSensorsEnabled(const platform::RegistryStore* registry) {
  if (registry == nullptr) return false;
  const auto value = registry->ReadValue(platform::RegistryHive::LocalMachine, kRegistryKey,
                                         kAdvancedSensorsValue);
  // An absent value, a type other than DWORD, or a zero DWORD all read as disabled.
  return value && value->type == platform::RegistryValue::Type::Dword && value->dword != 0;
}

}  // namespace

CapabilityProbeSources SystemCapabilityProbeSources() {
  CapabilityProbeSources sources;
  sources.executable_directory = GetExecutableDirectory;
  // The elevation probe keeps its struct default, and system_smartctl keeps its default path.
  sources.registry = &platform::SystemRegistryStore();
  sources.service_running = ServiceRunning;
  return sources;
}

SystemCapabilities ProbeSystemCapabilities(bool lhm_ready) {
  return ProbeSystemCapabilities(lhm_ready, SystemCapabilityProbeSources());
}

SystemCapabilities ProbeSystemCapabilities(bool lhm_ready, const CapabilityProbeSources& sources) {
  SystemCapabilities caps;
  caps.adminRights = sources.elevation != nullptr && sources.elevation->IsElevated();
  caps.lhmAvailable = lhm_ready;
  // Without a folder source the folder is empty, so the candidates become root paths such as
  // "/smartctl64.exe".
  const std::string folder = sources.executable_directory ? sources.executable_directory() : "";
  caps.smartmonAvailable = IsSmartctlPresent(folder, sources.system_smartctl);
  caps.cdiAvailable = IsLibcdiPresent(folder);
  caps.adv = AdvancedSensorsEnabled(sources.registry);
  // An empty service_running function reads as not running and is never called.
  caps.r0 = sources.service_running && sources.service_running(kSensorDriverService);
  caps.dcm = false;
  return caps;
}

std::string GetExecutableDirectory() {
  const auto path = platform::ExecutablePath();
  if (!path) return "";
  const std::string text = path->string();
  const auto cut = text.find_last_of('/');
  // Example: "/opt/app/bin/monitor" gives "/opt/app/bin", while "/monitor" cuts at position 0 and
  // gives "".
  return cut == std::string::npos ? text : text.substr(0, cut);
}

bool AnyPathExists(const std::vector<std::string>& paths) {
  for (const auto& candidate : paths) {
    std::error_code ec;
    const fs::path path(candidate);
    // Only the error code decides; the status itself, and with it the file's type, is ignored.
    const fs::file_status status = fs::status(path, ec);
    (void)status;
    if (!ec) return true;
    const int error = ec.value();
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
      // Other codes, and these same codes from any other error category, fall through to the
      // throw, and no later candidate is then tried.
      if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) continue;
    }
    throw fs::filesystem_error("exists", path, ec);
  }
  return false;
}

bool IsSmartctlPresent(const std::string& folder, const fs::path& system_smartctl) {
  // The first readable path ends the search, so errors on later candidates are never seen; the
  // order of the candidates matters only for that.
  return AnyPathExists({folder + "/smartctl64.exe", folder + "/smartctl.exe",
                        folder + "/smartctlx64.exe", folder + "/smartctl",
                        system_smartctl.string()});
}

bool IsLibcdiPresent(const std::string& folder) {
  return AnyPathExists({folder + "/libcdi64.dll", folder + "/libcdi32.dll", folder + "/libcdi.dll"});
}

}  // namespace kestrune::service
