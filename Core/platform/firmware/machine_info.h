#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// NAME and VERSION_ID of /etc/os-release ("Debian GNU/Linux", "12").
struct OsRelease {
  std::string name;
  std::string version_id;
};

// The sources from which the machine's identity is taken: processor, names,
// network adapter and operating system. Every answer is UTF-8.
//
// Threading: implementations are safe to call from any thread; each call
// reads the system afresh and keeps no state.
class MachineInfo {
 public:
  virtual ~MachineInfo() = default;

  // The 12-character processor vendor ("GenuineIntel"); empty when unknown.
  virtual std::string CpuVendor() const = 0;
  // The processor brand text up to its first zero byte, untrimmed; empty
  // when the processor reports none.
  virtual std::string CpuBrand() const = 0;
  // The host name; nothing when it cannot be read.
  virtual std::optional<std::string> ComputerName() const = 0;
  // The account name of the effective user; nothing when it cannot be read.
  virtual std::optional<std::string> UserName() const = 0;
  // The address of the first wired Ethernet interface in interface-index
  // order, as lower-case "aa:bb:cc:dd:ee:ff"; empty when there is none.
  // Wireless interfaces and all-zero addresses do not count.
  virtual std::string PrimaryEthernetMac() const = 0;
  // The operating system's name and version; nothing when unreadable.
  virtual std::optional<OsRelease> OperatingSystem() const = 0;
  // The running kernel's release ("6.1.0-28-amd64"); empty when unknown.
  virtual std::string KernelRelease() const = 0;
};

// Reads the identity of the machine under `root`: /sys/class/net and
// /etc/os-release come from the host root (so fixture trees can stand in),
// the processor, host name, user and kernel release from the running system.
std::unique_ptr<MachineInfo> MakeLinuxMachineInfo(HostRoot root);

// The identity sources of this machine (host root from the environment).
const MachineInfo& SystemMachineInfo();

}  // namespace kestrune::platform
