#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/platform/host_root.h"

namespace kestrune::platform {

// A file as the package manager installed it.
struct PackagedFile {
  std::string package;     // "coreutils"
  std::string maintainer;  // the package's Maintainer field
  std::string md5;         // the expected digest from its md5sums, lower-case hex
  std::string dpkg_path;   // the path as dpkg records it ("/bin/sleep")
};

// The other name of a path on a merged-/usr system ("/usr/bin/sleep" <->
// "/bin/sleep", likewise /usr/sbin and /usr/lib*); nothing when it has none.
std::optional<std::string> MergedUsrAlias(std::string_view path);

// The dpkg database under a host root (/var/lib/dpkg): which installed
// package owns a path, its maintainer and the digest it shipped.
//
// The path index is built on first use and again whenever the status file
// changes size or time: sorted 64-bit hashes of every listed path, each
// pointing to its package, so some hundred thousand paths cost a few MB.
// A hash hit is confirmed through the package's md5sums.
//
// Threading: every member may be called from any thread; mutex_ guards the
// index.
class PackageDatabase {
 public:
  explicit PackageDatabase(HostRoot root = HostRoot());

  // The installed package that owns `path` (or its merged-/usr alias) and
  // lists it in its md5sums. Nothing for unowned paths, packages that are
  // not "install ok installed", and paths without a digest.
  std::optional<PackagedFile> FindOwner(std::string_view path);

  // The paragraphs of a status text: (package, architecture, maintainer) of
  // the installed packages. Exposed for tests of the parser.
  struct Package {
    std::string name;
    std::string architecture;
    std::string maintainer;
  };
  static std::vector<Package> ParseInstalledPackages(std::string_view status);

 private:
  void RefreshIfChanged();
  std::optional<std::string> ReadInfoFile(const Package& package, std::string_view suffix) const;
  std::optional<PackagedFile> FindExact(std::string_view path) const;

  HostRoot root_;
  std::mutex mutex_;
  std::vector<Package> packages_;                              // guarded by mutex_
  std::vector<std::pair<std::uint64_t, std::uint32_t>> index_;  // guarded by mutex_
  std::optional<std::pair<std::uintmax_t, std::int64_t>> status_stamp_;  // size, mtime ns
};

}  // namespace kestrune::platform
