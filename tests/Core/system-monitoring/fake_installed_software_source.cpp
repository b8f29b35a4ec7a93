/*
 * A test double for reading uninstall entries from registry roots, keyed by hive and root name.
 * The root is lower-cased in ASCII, so names that differ only in case share an answer and a call
 * count. Tests script each root with SetEntries, SetThrows or SetUnopenable. Enumerate counts
 * every call before looking up the answer. It then returns no value for an unscripted or
 * unopenable root, rethrows a stored exception, or returns a copy of the stored entries. One mutex
 * guards both maps.
 */
#include "tests/Core/system-monitoring/fake_installed_software_source.h"

#include "Core/platform/base/ascii_case.h"

namespace kestrune::testing {

FakeInstalledSoftwareSource::RootKey FakeInstalledSoftwareSource::KeyOf(
    platform::RegistryHive hive, std::string_view root) {
  return {hive, platform::ToLowerAscii(root)};
}

void FakeInstalledSoftwareSource::SetEntries(platform::RegistryHive hive, std::string_view root,
                                             std::vector<platform::UninstallEntry> entries) {
  std::lock_guard lock(mutex_);
  answers_[KeyOf(hive, root)] = Answer{std::move(entries), nullptr};
}

void FakeInstalledSoftwareSource::SetUnopenable(platform::RegistryHive hive,
                                                std::string_view root) {
  std::lock_guard lock(mutex_);
  // Erasing the answer makes the root look unscripted, which Enumerate reports as no value.
  answers_.erase(KeyOf(hive, root));
}

void FakeInstalledSoftwareSource::SetThrows(platform::RegistryHive hive, std::string_view root,
                                            std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  answers_[KeyOf(hive, root)] = Answer{std::nullopt, std::move(error)};
}

int FakeInstalledSoftwareSource::EnumerateCalls(platform::RegistryHive hive,
                                                std::string_view root) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(KeyOf(hive, root));
  // A root that was never enumerated reads as zero calls.
  return it == calls_.end() ? 0 : it->second;
}

std::optional<std::vector<platform::UninstallEntry>> FakeInstalledSoftwareSource::Enumerate(
    platform::RegistryHive hive, std::string_view root) const {
  std::lock_guard lock(mutex_);
  const RootKey key = KeyOf(hive, root);
  ++calls_[key];
  const auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  if (it->second.error) std::rethrow_exception(it->second.error);
  return it->second.entries;
}

}  // namespace kestrune::testing
