#pragma once

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/platform/trust/installed_software_source.h"

namespace kestrune::testing {

// Installed programs as a test lays them out: per (hive, root), the entries
// of that root, a root that cannot be opened (every root not set), or an
// exception thrown from Enumerate. Roots compare without regard to ASCII
// case. Values carry any type and any number of bytes (UninstallValue),
// so a test can give a Dword display name or a text over the scan's limit.
//
// Threading: every member takes mutex_, so a test may change the answers
// while the monitor's thread enumerates.
class FakeInstalledSoftwareSource final : public platform::InstalledSoftwareSource {
 public:
  void SetEntries(platform::RegistryHive hive, std::string_view root,
                  std::vector<platform::UninstallEntry> entries);
  void SetUnopenable(platform::RegistryHive hive, std::string_view root);
  // Enumerate rethrows `error`: std::make_exception_ptr(std::runtime_error(
  // "boom")) for a standard exception, std::make_exception_ptr(42) for any
  // other.
  void SetThrows(platform::RegistryHive hive, std::string_view root, std::exception_ptr error);

  // How many times a root was enumerated.
  int EnumerateCalls(platform::RegistryHive hive, std::string_view root) const;

  std::optional<std::vector<platform::UninstallEntry>> Enumerate(
      platform::RegistryHive hive, std::string_view root) const override;

 private:
  struct Answer {
    std::optional<std::vector<platform::UninstallEntry>> entries;  // nothing: cannot be opened
    std::exception_ptr error;                                       // thrown when set
  };
  using RootKey = std::pair<platform::RegistryHive, std::string>;  // root lower-cased
  static RootKey KeyOf(platform::RegistryHive hive, std::string_view root);

  mutable std::mutex mutex_;
  std::map<RootKey, Answer> answers_;
  mutable std::map<RootKey, int> calls_;
};

}  // namespace kestrune::testing
