// The dpkg database as the trust checks and the installed-software scan
// read it, on a copy of the "dpkg" fixture tree with a file beside info/
// that only an unchecked package name ("../etc") would reach. The input is
// the status file, then (after a NUL) the md5sums file of the fixture's
// "coreutils" package, then (after another NUL) the path to look up. The
// status also goes through ParseStatus, ParseInstalledPackages,
// ListPackages and DpkgInstalledSoftwareSource::Enumerate. Invariants: no
// crash, no sanitizer report, no exception; an owner found carries a
// 32-digit lower-case hex digest and the path dpkg records; the listing
// holds every paragraph ParseStatus finds; there are no more programs than
// paragraphs, each program's DisplayName is a Package value of the input,
// and a program with an InstallDate has a name of Debian's syntax.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/trust/dpkg_installed_software_source.h"
#include "Core/platform/trust/package_database.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace platform = kestrune::platform;
using kestrune::fuzz::NextPart;

bool IsLowerHexDigest(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// [a-z0-9][a-z0-9+.-]*
bool HasDebianPackageSyntax(std::string_view name) {
  constexpr std::string_view kFirst = "abcdefghijklmnopqrstuvwxyz0123456789";
  return !name.empty() && kFirst.find(name.front()) != std::string_view::npos &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+.-") == std::string_view::npos;
}

// The text of a String value up to its first NUL; nothing when absent.
std::optional<std::string> ValueText(const platform::UninstallEntry& entry, std::string_view name) {
  const platform::UninstallValue* value = entry.FindValue(name);
  if (value == nullptr) return std::nullopt;
  return value->data.substr(0, value->data.find('\0'));
}

const kestrune::testing::HostTreeCopy& FuzzTree() {
  static const kestrune::testing::HostTreeCopy tree("dpkg");
  static const bool trap_written = [] {
    tree.Write("/var/lib/dpkg/etc.list", "/etc/passwd\n");
    return true;
  }();
  (void)trap_written;
  return tree;
}

void CheckListing(const kestrune::testing::HostTreeCopy& tree, const std::string& status) {
  const std::vector<platform::PackageDatabase::Package> paragraphs =
      platform::PackageDatabase::ParseStatus(status);
  KESTRUNE_FUZZ_CHECK(platform::PackageDatabase::ParseInstalledPackages(status).size() <=
                      paragraphs.size());
  std::set<std::string, std::less<>> names;
  for (const auto& paragraph : paragraphs) names.insert(paragraph.name);

  const auto listed = platform::PackageDatabase(tree.Root()).ListPackages();
  KESTRUNE_FUZZ_CHECK(listed.has_value() && listed->size() == paragraphs.size());

  const platform::DpkgInstalledSoftwareSource source(tree.Root());
  const auto entries =
      source.Enumerate(platform::RegistryHive::LocalMachine, platform::kNativeUninstallRoot);
  KESTRUNE_FUZZ_CHECK(entries.has_value() && entries->size() <= paragraphs.size());
  for (const platform::UninstallEntry& entry : *entries) {
    const auto name = ValueText(entry, "DisplayName");
    KESTRUNE_FUZZ_CHECK(name.has_value() && names.contains(*name));
    if (entry.FindValue("InstallDate") != nullptr) KESTRUNE_FUZZ_CHECK(HasDebianPackageSyntax(*name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kestrune::testing::HostTreeCopy& tree = FuzzTree();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string status(NextPart(input));
  const std::string sums(NextPart(input));
  const std::string_view path = input;

  tree.Write("/var/lib/dpkg/status", status);
  tree.Write("/var/lib/dpkg/info/coreutils.md5sums", sums);
  CheckListing(tree, status);

  platform::PackageDatabase database(tree.Root());
  const std::optional<platform::PackagedFile> owner = database.FindOwner(path);
  if (owner) {
    KESTRUNE_FUZZ_CHECK(IsLowerHexDigest(owner->md5));
    KESTRUNE_FUZZ_CHECK(owner->dpkg_path == path || owner->dpkg_path == platform::MergedUsrAlias(path));
  }
  return 0;
}
