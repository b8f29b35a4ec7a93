// The installed-software scan. The names and log texts speak of the
// registry's Uninstall keys; on Debian the source behind them is the dpkg
// database, listed under the machine's native root.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Core/system-monitoring/software_monitor.h"

namespace Kestrune::SystemMonitoring {
namespace {

using kestrune::platform::RegistryHive;
using kestrune::platform::UninstallEntry;
using kestrune::platform::UninstallValue;

// The machine's native root is also the one root whose open result ScanUninstallKey copies into
// machine_root_opened_.
constexpr std::array<std::string_view, 1> kScanNativeRoots = {
    kestrune::platform::kNativeUninstallRoot};
constexpr std::array<std::string_view, 1> kScanWow64Roots = {
    kestrune::platform::kWow64UninstallRoot};

// The buffer a value is read into; a text counts with its terminating NUL.
constexpr std::size_t kScanValueBufferBytes = 1024;

// For a name shorter than the prefix, compare checks the whole name against the prefix and reports
// a difference, so "K" does not start with "KB" and nothing throws.
bool ScanNameStartsWith(const std::string& name, std::string_view prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

bool ScanNameContains(const std::string& name, std::string_view part) {
  return name.find(part) != std::string::npos;
}

// "EstimatedSize" in KiB: up to four bytes, little-endian, whatever the
// value's type; a longer value is a failed read and gives 0.
std::uint32_t ScanEstimatedSizeKib(const UninstallEntry& key) {
  const UninstallValue* value = key.FindValue("EstimatedSize");
  std::uint32_t kib = 0;
  if (value == nullptr || value->data.size() > sizeof(kib)) return 0;
  for (std::size_t i = 0; i < value->data.size(); ++i) {
    // Byte i lands at bit 8*i, so the two bytes 0x00, 0x04 give 0x400 = 1024 KiB; empty data gives
    // 0.
    kib |= static_cast<std::uint32_t>(static_cast<unsigned char>(value->data[i])) << (8 * i);
  }
  return kib;
}

}  // namespace

// The flag is cleared before anything is read, so a scan that throws before the machine's native
// root is enumerated leaves it false.
std::vector<SoftwareInfo> SoftwareMonitor::ScanRegistry() {
  std::vector<SoftwareInfo> programs;
  machine_root_opened_ = false;
  try {
    // Each root's records are moved onto the end of the list, in the order machine native, user
    // native, machine 32-bit.
    const auto append = [&programs](std::vector<SoftwareInfo> found) {
      programs.insert(programs.end(), std::make_move_iterator(found.begin()),
                      std::make_move_iterator(found.end()));
    };
    for (const std::string_view root : kScanNativeRoots) {
      append(ScanUninstallKey(RegistryHive::LocalMachine, root));
      append(ScanUninstallKey(RegistryHive::CurrentUser, root));
    }
    // The user's hive has no 32-bit view of its own.
    for (const std::string_view root : kScanWow64Roots) {
      append(ScanUninstallKey(RegistryHive::LocalMachine, root));
    }

    // Sorting by name then version puts equal pairs side by side, which std::unique needs; it
    // keeps the first record of each run, and the sort does not fix which of two such records
    // comes first.
    std::sort(programs.begin(), programs.end(), [](const SoftwareInfo& a, const SoftwareInfo& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.version < b.version;
    });
    programs.erase(std::unique(programs.begin(), programs.end(),
                               [](const SoftwareInfo& a, const SoftwareInfo& b) {
                                 return a.name == b.name && a.version == b.version;
                               }),
                   programs.end());
    // Filtering runs after deduplication, on the already sorted list, so the result stays sorted.
    std::erase_if(programs,
                  [](const SoftwareInfo& program) { return !IsRelevantProgram(program); });
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR,
        std::string("[SOFTWARE_MONITOR] ERROR in ScanRegistry(): ") + error.what());
  } catch (...) {
    Log(LogLevel::ERROR, "[SOFTWARE_MONITOR] UNKNOWN ERROR in ScanRegistry()");
  }
  return programs;
}

std::vector<SoftwareInfo> SoftwareMonitor::ScanUninstallKey(RegistryHive hive,
                                                            std::string_view root) {
  // An empty optional means the root could not be opened; an empty list means it opened with no
  // entries.
  const auto entries = source_->Enumerate(hive, root);
  // Only the machine's native root decides the flag, so an unreadable user or 32-bit root does not
  // make the whole scan look failed.
  if (hive == RegistryHive::LocalMachine && root == kestrune::platform::kNativeUninstallRoot) {
    machine_root_opened_ = entries.has_value();
  }
  std::vector<SoftwareInfo> programs;
  if (!entries) return programs;
  for (const UninstallEntry& entry : *entries) {
    SoftwareInfo program = ReadProgramEntry(entry, entry.key_name);
    // A name is empty only when ReadProgramEntry rejected the entry or both the display name and
    // the key name are empty.
    if (program.name.empty()) continue;
    // The key path is joined with a backslash whatever the platform, e.g. root R and key k give
    // "R\k".
    program.registry_key = std::string(root) + "\\" + entry.key_name;
    programs.push_back(std::move(program));
  }
  return programs;
}

SoftwareInfo SoftwareMonitor::ReadProgramEntry(const UninstallEntry& key,
                                               const std::string& key_name) {
  SoftwareInfo program;
  program.name = ReadRegistryString(key, "DisplayName");
  // An entry without a readable "DisplayName" is listed under its key name.
  if (program.name.empty()) program.name = key_name;
  // An empty record is how a rejected entry is signalled; the caller skips it by its empty name.
  if (ScanNameStartsWith(program.name, "KB") || ScanNameStartsWith(program.name, "Update for")) {
    return SoftwareInfo{};
  }
  program.version = ReadRegistryString(key, "DisplayVersion");
  program.publisher = ReadRegistryString(key, "Publisher");
  program.install_date = ReadRegistryString(key, "InstallDate");
  program.install_location = ReadRegistryString(key, "InstallLocation");
  program.uninstall_string = ReadRegistryString(key, "UninstallString");
  // Widening to 64 bits before multiplying keeps the largest size, 0xFFFFFFFF KiB, from wrapping.
  program.size_bytes = static_cast<std::uint64_t>(ScanEstimatedSizeKib(key)) * 1024u;
  return program;
}

std::string SoftwareMonitor::ReadRegistryString(const UninstallEntry& key,
                                                std::string_view value_name) {
  const UninstallValue* value = key.FindValue(value_name);
  // Data up to 1024 bytes is read, so a 1024-byte value passes and a 1025-byte one becomes an
  // empty string.
  if (value == nullptr || value->data.size() > kScanValueBufferBytes) return {};
  if (value->type != UninstallValue::Type::String &&
      value->type != UninstallValue::Type::ExpandString) {
    return {};
  }
  // The text ends at the first NUL; without one, find returns npos and substr keeps all the data.
  return value->data.substr(0, value->data.find('\0'));
}

// The update-name rules apply to every publisher; only "Microsoft Corporation" programs also face
// the name checks that follow.
bool SoftwareMonitor::IsRelevantProgram(const SoftwareInfo& program) {
  const std::string& name = program.name;
  if (ScanNameStartsWith(name, "KB") || ScanNameStartsWith(name, "Update for") ||
      ScanNameContains(name, "Security Update") || ScanNameContains(name, "Hotfix")) {
    return false;
  }
  // Any other publisher, an empty one included, keeps the program; e.g. "Windows SDK" from that
  // publisher is dropped, "Visual Studio" kept.
  if (program.publisher != "Microsoft Corporation") return true;
  if (ScanNameContains(name, "Visual") || ScanNameContains(name, "Office") ||
      ScanNameContains(name, ".NET") || ScanNameContains(name, "SQL")) {
    return true;
  }
  return !ScanNameStartsWith(name, "Windows");
}

}  // namespace Kestrune::SystemMonitoring
