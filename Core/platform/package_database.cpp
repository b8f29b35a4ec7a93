/*
 * Answers which installed dpkg package owns a path, with its maintainer and expected MD5, by
 * reading the status file and the per-package info files under a host root. FindOwner locks
 * mutex_, lets RefreshIfChanged rebuild the index when the status file's size or mtime has
 * changed, then tries the path and after that its merged-/usr alias. The index holds sorted pairs
 * of a path hash and a package number. Because two paths can share a hash, every hit is confirmed
 * by finding the exact path in that package's md5sums.
 */
#include "Core/platform/package_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "Core/platform/file_system.h"
#include "Core/platform/sysfs.h"
#include "Core/platform/text_fields.h"

namespace kestrune::platform {
namespace {

constexpr std::string_view kDpkg = "/var/lib/dpkg";
// The Status field must equal this string exactly; packages that are only unpacked or
// half-installed are left out.
constexpr std::string_view kInstalled = "install ok installed";
constexpr std::size_t kStatusMaxBytes = 256u << 20;
constexpr std::size_t kInfoMaxBytes = 64u << 20;
constexpr std::size_t kMd5HexDigits = 32;

struct UsrPair {
  std::string_view usr;
  std::string_view root;
};
// Prefixes with a trailing slash, so "/usr/bin/x" maps to "/bin/x". The lib pair has none, so
// "/usr/lib64/x" maps to "/lib64/x".
constexpr std::array<UsrPair, 3> kMergedUsr = {
    UsrPair{"/usr/bin/", "/bin/"}, UsrPair{"/usr/sbin/", "/sbin/"}, UsrPair{"/usr/lib", "/lib"}};

std::uint64_t PathHash(std::string_view path) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::optional<std::string> MergedUsrAlias(std::string_view path) {
  for (const UsrPair& pair : kMergedUsr) {
    // The /usr forms are tried first, so "/usr/bin/sleep" becomes "/bin/sleep"; the root forms map
    // back only when no /usr prefix matched.
    if (path.starts_with(pair.usr)) return std::string(pair.root) + std::string(path.substr(pair.usr.size()));
  }
  for (const UsrPair& pair : kMergedUsr) {
    if (path.starts_with(pair.root)) return std::string(pair.usr) + std::string(path.substr(pair.root.size()));
  }
  return std::nullopt;
}

PackageDatabase::PackageDatabase(HostRoot root) : root_(std::move(root)) {}

std::vector<PackageDatabase::Package> PackageDatabase::ParseInstalledPackages(
    std::string_view status) {
  std::vector<Package> packages;
  Package current;
  bool installed = false;
  // Pushes the paragraph only if it carried both a Package name and an installed Status, then
  // resets for the next paragraph.
  const auto finish = [&] {
    if (installed && !current.name.empty()) packages.push_back(current);
    current = Package();
    installed = false;
  };
  for (const std::string_view line : SplitLines(status)) {
    if (TrimSpace(line).empty()) {
      finish();
      continue;
    }
    // Skipping continuation lines keeps text in multi-line fields such as Description from being
    // read as keys.
    if (line.front() == ' ' || line.front() == '\t') continue;  // a continuation line
    // Only the first colon splits, so values may contain colons; a repeated key keeps its last
    // value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "Package") {
      current.name = std::string(value);
    } else if (key == "Architecture") {
      current.architecture = std::string(value);
    } else if (key == "Maintainer") {
      current.maintainer = std::string(value);
    } else if (key == "Status") {
      installed = value == kInstalled;
    }
  }
  finish();
  return packages;
}

std::optional<std::string> PackageDatabase::ReadInfoFile(const Package& package,
                                                         std::string_view suffix) const {
  const std::string info = std::string(kDpkg) + "/info/";
  // The multi-arch name, for example "libc6:amd64.list", is tried first; the plain "libc6.list" is
  // the fallback.
  if (!package.architecture.empty()) {
    if (auto text = ReadTextFile(root_.Path(info + package.name + ":" + package.architecture +
                                            std::string(suffix)),
                                 kInfoMaxBytes)) {
      return text;
    }
  }
  return ReadTextFile(root_.Path(info + package.name + std::string(suffix)), kInfoMaxBytes);
}

void PackageDatabase::RefreshIfChanged() {
  struct stat st {};
  const auto status_path = root_.Path(std::string(kDpkg) + "/status");
  // A missing status file empties the index and forgets the stamp, so the next call rebuilds it
  // once the file returns.
  if (::stat(status_path.c_str(), &st) != 0) {
    packages_.clear();
    index_.clear();
    status_stamp_.reset();
    return;
  }
  const std::pair<std::uintmax_t, std::int64_t> stamp{
      static_cast<std::uintmax_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  if (status_stamp_ == stamp) return;
  status_stamp_ = stamp;

  packages_ = ParseInstalledPackages(ReadTextFile(status_path, kStatusMaxBytes).value_or(""));
  index_.clear();
  // The index stores package numbers as uint32, which is why the loop counter is uint32.
  for (std::uint32_t i = 0; i < packages_.size(); ++i) {
    const auto list = ReadInfoFile(packages_[i], ".list");
    if (!list) continue;
    for (const std::string_view line : SplitLines(*list)) {
      // Every non-empty line of a .list file is indexed, directories included. Those never match
      // later because md5sums lists only files.
      if (!line.empty()) index_.emplace_back(PathHash(line), i);
    }
  }
  // Sorting the pairs orders them by hash first, which equal_range needs in FindExact.
  std::sort(index_.begin(), index_.end());
  index_.shrink_to_fit();
}

std::optional<PackagedFile> PackageDatabase::FindExact(std::string_view path) const {
  if (!path.starts_with('/')) return std::nullopt;
  const std::string_view relative = path.substr(1);  // md5sums lines lack the leading "/"
  // The comparator looks only at the hash, so the range holds every package that lists a path with
  // this hash, colliding ones included.
  const auto range = std::equal_range(
      index_.begin(), index_.end(), std::pair<std::uint64_t, std::uint32_t>{PathHash(path), 0},
      [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = range.first; it != range.second; ++it) {
    const Package& package = packages_[it->second];
    const auto sums = ReadInfoFile(package, ".md5sums");
    if (!sums) continue;
    for (const std::string_view line : SplitLines(*sums)) {
      // "<32 hex digits>  <path>"; anything else is skipped.
      if (line.size() < kMd5HexDigits + 3 || line.substr(kMd5HexDigits, 2) != "  ") continue;
      if (line.substr(kMd5HexDigits + 2) != relative) continue;
      const std::string_view digest = line.substr(0, kMd5HexDigits);
      if (!IsHex(digest)) continue;
      std::string md5(digest);
      std::transform(md5.begin(), md5.end(), md5.begin(),
                     [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
      return PackagedFile{package.name, package.maintainer, std::move(md5), std::string(path)};
    }
  }
  return std::nullopt;
}

std::optional<PackagedFile> PackageDatabase::FindOwner(std::string_view path) {
  std::lock_guard lock(mutex_);
  RefreshIfChanged();
  if (auto owner = FindExact(path)) return owner;
  // The alias is searched only when the path as given has no owner.
  if (const auto alias = MergedUsrAlias(path)) return FindExact(*alias);
  return std::nullopt;
}

}  // namespace kestrune::platform
