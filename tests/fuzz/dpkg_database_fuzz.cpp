// The dpkg database as the trust checks read it, on a copy of the "dpkg"
// fixture tree. The input is the status file, then (after a NUL) the
// md5sums file of the fixture's "coreutils" package, then (after another
// NUL) the path to look up. Invariants: no crash, no sanitizer report, no
// exception; an owner found carries a 32-digit lower-case hex digest and
// the path dpkg records.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/package_database.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace platform = kestrune::platform;
using kestrune::fuzz::NextPart;

bool IsLowerHexDigest(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kestrune::testing::HostTreeCopy tree("dpkg");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string status(NextPart(input));
  const std::string sums(NextPart(input));
  const std::string_view path = input;
  (void)platform::PackageDatabase::ParseInstalledPackages(status);

  tree.Write("/var/lib/dpkg/status", status);
  tree.Write("/var/lib/dpkg/info/coreutils.md5sums", sums);
  platform::PackageDatabase database(tree.Root());
  const std::optional<platform::PackagedFile> owner = database.FindOwner(path);
  if (owner) {
    KESTRUNE_FUZZ_CHECK(IsLowerHexDigest(owner->md5));
    KESTRUNE_FUZZ_CHECK(owner->dpkg_path == path || owner->dpkg_path == platform::MergedUsrAlias(path));
  }
  return 0;
}
