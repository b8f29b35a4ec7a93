#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"
#include "Core/platform/trust/installed_software_source.h"
#include "Core/platform/trust/package_database.h"

namespace kestrune::platform {

// The installed programs of a Debian machine: the packages of the dpkg
// database under a host root, listed under the machine's native root.
//
// Only the machine's native root opens. Debian keeps no per-user package
// database, and packages of a foreign architecture (multiarch ":i386") are
// listed in the same database, so they come through the native root too.
//
// A package counts while its files are on disk: every Status state but
// "not-installed" and "config-files", so a scan that falls inside a package
// run still sees the package. Its entry is keyed "<Package>:<Architecture>"
// ("<Package>" without an architecture) and holds DisplayName (Package),
// DisplayVersion (Version as written), Publisher (Maintainer as written),
// InstallDate (the local date of its .list file, "YYYYMMDD") and
// EstimatedSize (Installed-Size in KiB, a Dword). A value without a source
// is absent; dpkg records no install location or uninstall command.
//
// Only the status file is read, not dpkg's updates/ journal: dpkg replaces
// the status file by rename when a run ends, so a scan during a run may see
// the state from before it and the next scan sees the end state.
//
// Threading: keeps no state between calls; Enumerate may be called from any
// thread.
class DpkgInstalledSoftwareSource final : public InstalledSoftwareSource {
 public:
  explicit DpkgInstalledSoftwareSource(
      HostRoot root = HostRoot::FromEnvironment(),
      std::size_t status_max_bytes = PackageDatabase::kDefaultStatusMaxBytes);

  std::optional<std::vector<UninstallEntry>> Enumerate(RegistryHive hive,
                                                       std::string_view root) const override;

 private:
  PackageDatabase database_;
};

}  // namespace kestrune::platform
