/*
 * Maps a process to the systemd service unit it runs in, and a service unit to its command line,
 * reading every file through the host root. ServicesOfProcess reads /proc/<pid>/cgroup and passes
 * the text to UnitFromCgroup. UnitFromCgroup picks the unified or the "name=systemd" hierarchy
 * line, takes its last ".service" path component and keeps it only if IsValidUnitName accepts it.
 * ReadServiceConfig checks the name again, then tries the unit and its template in each unit
 * folder in turn, and ExecStartFromUnit returns the first non-empty ExecStart= value with its
 * prefixes removed.
 */
#include "Core/platform/service/systemd_service_lookup.h"

#include <array>
#include <cctype>
#include <string>

#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

constexpr std::size_t kCgroupMaxBytes = 64 * 1024;
constexpr std::size_t kUnitFileMaxBytes = 1024 * 1024;
constexpr std::size_t kUnitNameMaxLength = 255;

constexpr std::string_view kServiceSuffix = ".service";
constexpr std::string_view kExecStartKey = "ExecStart";
// ExecStartFromUnit strips any run of these, so "-@/bin/x" becomes "/bin/x".
constexpr std::string_view kExecPrefixes = "-@:+!";

// Where systemd looks for unit files, most specific first.
constexpr std::array<std::string_view, 4> kUnitFolders = {
    "/etc/systemd/system",
    "/run/systemd/system",
    "/usr/lib/systemd/system",
    "/lib/systemd/system",
};

// The last component of a cgroup path that ends in ".service".
std::string_view LastServiceComponent(std::string_view path) {
  // Each later match overwrites the earlier one, so "/system.slice/a.service/sub.service/x" gives
  // "sub.service".
  std::string_view found;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // The strict size test rejects a bare ".service" component, which would name an empty unit.
    if (component.size() > kServiceSuffix.size() && component.ends_with(kServiceSuffix)) {
      found = component;
    }
  }
  return found;
}

// "name@instance.service" -> "name@.service"; nothing for other names.
std::optional<std::string> TemplateName(std::string_view unit) {
  const std::size_t at = unit.find('@');
  const std::size_t dot = unit.rfind('.');
  if (at == std::string_view::npos || dot == std::string_view::npos || dot <= at + 1) {
    return std::nullopt;
  }
  return std::string(unit.substr(0, at + 1)) + std::string(unit.substr(dot));
}

}  // namespace

SystemdServiceLookup::SystemdServiceLookup(HostRoot root) : root_(std::move(root)) {}

bool SystemdServiceLookup::IsValidUnitName(std::string_view name) {
  // The name is later joined to a folder path, so "." and ".." must be refused here.
  if (name.empty() || name.size() > kUnitNameMaxLength || name == "." || name == "..") {
    return false;
  }
  for (const char c : name) {
    // '/' is not allowed, so an accepted name is always a single path component.
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ':' ||
                         c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> SystemdServiceLookup::UnitFromCgroup(std::string_view cgroup_text) {
  std::optional<std::string_view> unified;
  std::optional<std::string_view> named;
  for (const std::string_view line : SplitLines(cgroup_text)) {
    // hierarchy-ID:controller-list:cgroup-path; the path may hold ":".
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view hierarchy = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // The unified hierarchy's line reads "0::<path>": hierarchy 0 with an empty controller list.
    // For each kind of line, only the first one found is kept.
    if (hierarchy == "0" && controllers.empty()) {
      if (!unified) unified = path;
    } else if (controllers == "name=systemd") {
      if (!named) named = path;
    }
  }
  // The unified hierarchy wins; the legacy named hierarchy is used only when no unified line
  // exists.
  const std::optional<std::string_view> path = unified ? unified : named;
  if (!path) return std::nullopt;
  const std::string_view unit = LastServiceComponent(*path);
  if (unit.empty() || !IsValidUnitName(unit)) return std::nullopt;
  return std::string(unit);
}

std::optional<std::string> SystemdServiceLookup::ExecStartFromUnit(std::string_view unit_text) {
  for (const std::string_view raw : SplitLines(unit_text)) {
    const std::string_view line = TrimSpace(raw);
    const std::size_t equals = line.find('=');
    // The key must equal "ExecStart" after trimming, so "ExecStart = x" matches and
    // "ExecStartPre=" does not.
    if (equals == std::string_view::npos || TrimSpace(line.substr(0, equals)) != kExecStartKey) {
      continue;
    }
    std::string_view value = TrimSpace(line.substr(equals + 1));
    while (!value.empty() && kExecPrefixes.find(value.front()) != std::string_view::npos) {
      value.remove_prefix(1);
    }
    // An empty assignment only resets the list; the command follows later.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::string> SystemdServiceLookup::ServicesOfProcess(std::uint32_t pid) const {
  const auto text =
      ReadTextFile(root_.Path("/proc/" + std::to_string(pid) + "/cgroup"), kCgroupMaxBytes);
  // A process that has exited, or whose file cannot be read, has no services.
  if (!text) return {};
  auto unit = UnitFromCgroup(*text);
  if (!unit) return {};
  return {std::move(*unit)};
}

std::optional<HostedServiceConfig> SystemdServiceLookup::ReadServiceConfig(
    const std::string& service) const {
  // Checked again here: only a plain unit name may be joined to a folder.
  if (!IsValidUnitName(service)) return std::nullopt;
  // The exact unit name is tried before its template, in every folder.
  std::vector<std::string> names{service};
  if (auto template_name = TemplateName(service)) names.push_back(std::move(*template_name));

  for (const std::string& name : names) {
    // Folders are tried in kUnitFolders order, and the first readable file ends the search.
    for (const std::string_view folder : kUnitFolders) {
      const auto text = ReadTextFile(root_.Path(folder) / name, kUnitFileMaxBytes);
      if (!text) continue;
      auto command = ExecStartFromUnit(*text);
      // A unit file that has no usable ExecStart= gives nothing; lower folders and the template
      // are not consulted.
      if (!command) return std::nullopt;
      // The hosted-library field is always left empty.
      return HostedServiceConfig{std::move(*command), std::string()};
    }
  }
  return std::nullopt;
}

const ServiceLookup& SystemServiceLookup() {
  // Built once on the first call (function-local static initialisation is thread-safe) and never
  // deleted, so the returned reference stays valid until the program exits.
  static const auto* lookup = new SystemdServiceLookup(HostRoot::FromEnvironment());
  return *lookup;
}

}  // namespace kestrune::platform
