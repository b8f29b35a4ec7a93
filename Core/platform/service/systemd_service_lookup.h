#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"
#include "Core/platform/service/service_lookup.h"

namespace kestrune::platform {

// ServiceLookup over systemd: the service of a process is the systemd unit
// of its control group, and a service's command line is the first ExecStart=
// of its unit file. Units carry no hosted library, so service_dll is always
// empty. Without systemd every lookup is empty.
//
// Unit names come from <proc>/<pid>/cgroup, which a process with a delegated
// control group can shape; a name is used only when it is a single path
// component of the characters systemd allows, and the unit file is only
// read.
//
// Threading: immutable after construction; safe to call from several threads
// at once.
class SystemdServiceLookup final : public ServiceLookup {
 public:
  explicit SystemdServiceLookup(HostRoot root = HostRoot());

  std::vector<std::string> ServicesOfProcess(std::uint32_t pid) const override;
  std::optional<HostedServiceConfig> ReadServiceConfig(const std::string& service) const override;

  // The service unit named by a cgroup file's text: the unified ("0::")
  // line, else the "name=systemd" line; the last path component ending in
  // ".service", when it is a valid unit name.
  static std::optional<std::string> UnitFromCgroup(std::string_view cgroup_text);
  // Letters, digits and ":-_.\@", at most 255 bytes, not "." or "..".
  static bool IsValidUnitName(std::string_view name);
  // The first non-empty ExecStart= value without its "-@:+!" prefixes.
  static std::optional<std::string> ExecStartFromUnit(std::string_view unit_text);

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
