/*
 * Turns dpkg package records into uninstall entries. Enumerate accepts only the local-machine hive
 * at the native uninstall root and asks the package database for its list. It keeps packages whose
 * Status leaves files on disk, and PackageEntry maps each one to named values. Nothing is cached,
 * so each call re-reads the database.
 */
#include "Core/platform/trust/dpkg_installed_software_source.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

// The states in which a package's files are gone from the disk.
constexpr std::array<std::string_view, 2> kPackageFilesGone = {"not-installed", "config-files"};

// A Status of "<want> <flag> <state>" whose state leaves the files on disk.
bool PackageFilesPresent(std::string_view status) {
  const std::vector<std::string_view> words = SplitFields(status);
  // A Status that does not have exactly three words, including an empty one, counts as files gone.
  if (words.size() != 3) return false;
  for (const std::string_view gone : kPackageFilesGone) {
    if (words[2] == gone) return false;
  }
  return true;
}

// "YYYYMMDD" of the local date of `when`.
std::string LocalDateDigits(Clock::WallTime when) {
  // Floors to whole seconds since the epoch, then converts that to local calendar time.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  const std::tm local = ToLocalTime(static_cast<std::time_t>(seconds));
  std::array<char, 32> text{};
  // strftime returns 0 when the text does not fit, which would give an empty string; eight digits
  // fit easily in 32 bytes.
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y%m%d", &local);
  return std::string(text.data(), length);
}

UninstallEntry PackageEntry(const PackageDatabase::ListedPackage& listed) {
  const PackageDatabase::Package& package = listed.package;
  UninstallEntry entry;
  // "libc6" with architecture "amd64" gives the key "libc6:amd64"; an empty architecture leaves
  // just "libc6".
  entry.key_name =
      package.architecture.empty() ? package.name : package.name + ":" + package.architecture;
  entry.values.push_back(StringValue("DisplayName", package.name));
  if (!package.version.empty()) entry.values.push_back(StringValue("DisplayVersion", package.version));
  if (!package.maintainer.empty()) entry.values.push_back(StringValue("Publisher", package.maintainer));
  if (listed.list_modified) {
    entry.values.push_back(StringValue("InstallDate", LocalDateDigits(*listed.list_modified)));
  }
  // An Installed-Size that is not a number, or exceeds 32 bits, leaves EstimatedSize absent rather
  // than truncated.
  const auto size_kib = ParseUnsigned(package.installed_size);
  if (size_kib && *size_kib <= std::numeric_limits<std::uint32_t>::max()) {
    entry.values.push_back(DwordValue("EstimatedSize", static_cast<std::uint32_t>(*size_kib)));
  }
  return entry;
}

}  // namespace

DpkgInstalledSoftwareSource::DpkgInstalledSoftwareSource(HostRoot root,
                                                         std::size_t status_max_bytes)
    : database_(std::move(root), status_max_bytes) {}

std::optional<std::vector<UninstallEntry>> DpkgInstalledSoftwareSource::Enumerate(
    RegistryHive hive, std::string_view root) const {
  // The root is compared case-insensitively. Any other hive or root yields nothing, which differs
  // from an empty list.
  if (hive != RegistryHive::LocalMachine || ToLowerAscii(root) != ToLowerAscii(kNativeUninstallRoot)) {
    return std::nullopt;
  }
  const auto packages = database_.ListPackages();
  // An unreadable database is reported as nothing, not as zero packages.
  if (!packages) return std::nullopt;
  std::vector<UninstallEntry> entries;
  for (const PackageDatabase::ListedPackage& listed : *packages) {
    if (PackageFilesPresent(listed.package.status)) entries.push_back(PackageEntry(listed));
  }
  return entries;
}

}  // namespace kestrune::platform
