#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/platform/base/clock.h"
#include "Core/platform/files/host_root.h"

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
// package owns a path, its maintainer and the digest it shipped, and the
// list of packages with the time each was unpacked.
//
// The status file is outside text: it is read up to a cap, and a larger file
// counts as unreadable rather than as a cut list. Info files are looked up
// only for names of Debian's syntax, so no path outside info/ is formed.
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
  // A real status file is 1-5 MB.
  static constexpr std::size_t kDefaultStatusMaxBytes = std::size_t{256} << 20;

  explicit PackageDatabase(HostRoot root = HostRoot(),
                           std::size_t status_max_bytes = kDefaultStatusMaxBytes);

  // The installed package that owns `path` (or its merged-/usr alias) and
  // lists it in its md5sums. Nothing for unowned paths, packages that are
  // not "install ok installed", and paths without a digest.
  std::optional<PackagedFile> FindOwner(std::string_view path);

  // One paragraph of the status file; each field is its text as written,
  // empty when the paragraph lacks it.
  struct Package {
    std::string name;            // Package
    std::string architecture;    // Architecture
    std::string maintainer;      // Maintainer
    std::string version;         // Version, epoch and revision included
    std::string installed_size;  // Installed-Size, in KiB
    std::string status;          // Status: "<want> <flag> <state>"
  };

  // Every paragraph of a status text that names a Package, in file order.
  // Paragraphs end at blank lines (the last one may lack its line feed);
  // field names match without regard to ASCII case; continuation lines are
  // skipped.
  static std::vector<Package> ParseStatus(std::string_view status);

  // The paragraphs of ParseStatus whose Status is "install ok installed".
  static std::vector<Package> ParseInstalledPackages(std::string_view status);

  struct ListedPackage {
    Package package;
    // When its info/<name>.list file was last written (dpkg rewrites it when
    // it unpacks the package); nothing without one.
    std::optional<Clock::WallTime> list_modified;
  };

  // Every paragraph of the status file, with the time of its .list file.
  // Nothing when the status file cannot be read or exceeds the cap. Keeps
  // no state and takes no lock.
  std::optional<std::vector<ListedPackage>> ListPackages() const;

 private:
  void RefreshIfChanged();
  std::optional<std::string> ReadStatus() const;
  // The candidate paths of a package's info file, the architecture-qualified
  // name first; none for a name outside Debian's syntax.
  std::vector<std::filesystem::path> InfoFilePaths(const Package& package,
                                                   std::string_view suffix) const;
  std::optional<std::string> ReadInfoFile(const Package& package, std::string_view suffix) const;
  std::optional<PackagedFile> FindExact(std::string_view path) const;

  HostRoot root_;
  std::size_t status_max_bytes_;
  std::mutex mutex_;
  std::vector<Package> packages_;                              // guarded by mutex_
  std::vector<std::pair<std::uint32_t, std::uint32_t>> index_;  // path hash, package; guarded by mutex_
  std::optional<std::pair<std::uintmax_t, std::int64_t>> status_stamp_;  // size, mtime ns
};

}  // namespace kestrune::platform
