/*
 * Answers which installed dpkg package owns a file and the MD5 digest it shipped, and lists
 * packages with the time of their .list file. FindOwner takes the lock and calls RefreshIfChanged,
 * which rebuilds packages_ and index_ only when the status file's size or nanosecond mtime differs
 * from status_stamp_. FindExact then looks the path's 32-bit hash up in the sorted index and
 * confirms each candidate package by scanning its md5sums. When the path itself has no owner, its
 * merged-/usr alias is tried. ListPackages and the static parsers read the status text afresh and
 * touch none of that state.
 */
#include "Core/platform/trust/package_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

constexpr std::string_view kDpkg = "/var/lib/dpkg";
constexpr std::string_view kInstalled = "install ok installed";
constexpr std::size_t kInfoMaxBytes = 64u << 20;
constexpr std::size_t kMd5HexDigits = 32;

struct UsrPair {
  std::string_view usr;
  std::string_view root;
};
// The lib pair has no trailing slash, so it also covers /usr/lib64 and /usr/lib32: "/usr/lib64/x"
// becomes "/lib64/x".
constexpr std::array<UsrPair, 3> kMergedUsr = {
    UsrPair{"/usr/bin/", "/bin/"}, UsrPair{"/usr/sbin/", "/sbin/"}, UsrPair{"/usr/lib", "/lib"}};

// 32 bits are enough: the hash only narrows the packages to look in, and a
// package's md5sums line confirms the exact path. Every file of every
// package has an entry, well over 100,000 on a developer's machine, so the
// narrower entry halves the index the service holds.
std::uint32_t PathHash(std::string_view path) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  // The high half is folded into the low one by XOR, so all 64 bits affect the 32 that are kept.
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Debian's package name syntax: [a-z0-9][a-z0-9+.-]*.
bool IsDebianPackageName(std::string_view name) {
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character must be a lower-case letter or digit, so no name begins with '.'. With no
  // '/' allowed, no name can leave info/ or point into a subfolder.
  if (name.empty() || !lower_or_digit(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return lower_or_digit(c) || c == '+' || c == '.' || c == '-';
  });
}

// Debian's architecture name syntax: [a-z0-9-]+.
bool IsDebianArchitectureName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The modification time of a regular file (links followed); nothing when
// there is none.
std::optional<Clock::WallTime> RegularFileModified(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // stat follows links, so a link to a regular file counts. The seconds and nanoseconds are joined
  // and then cast to the clock's duration, which drops any finer precision.
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(since_epoch));
}

}  // namespace

// The /usr prefixes are tried before the root ones, so "/usr/bin/x" gives "/bin/x" and "/bin/x"
// gives "/usr/bin/x". Matching is by plain prefix, so "/libfoo" also gives "/usr/libfoo".
std::optional<std::string> MergedUsrAlias(std::string_view path) {
  for (const UsrPair& pair : kMergedUsr) {
    if (path.starts_with(pair.usr)) return std::string(pair.root) + std::string(path.substr(pair.usr.size()));
  }
  for (const UsrPair& pair : kMergedUsr) {
    if (path.starts_with(pair.root)) return std::string(pair.usr) + std::string(path.substr(pair.root.size()));
  }
  return std::nullopt;
}

PackageDatabase::PackageDatabase(HostRoot root, std::size_t status_max_bytes)
    : root_(std::move(root)), status_max_bytes_(status_max_bytes) {}

// Fields are collected into `current`, which is flushed at each blank line and at the end. A field
// given twice keeps its last value, and unknown fields are ignored.
std::vector<PackageDatabase::Package> PackageDatabase::ParseStatus(std::string_view status) {
  std::vector<Package> packages;
  Package current;
  const auto finish = [&] {
    if (!current.name.empty()) packages.push_back(std::move(current));
    current = Package();
  };
  for (const std::string_view line : SplitLines(status)) {
    // This test comes before the continuation check, so a line holding only spaces or tabs ends
    // the paragraph.
    if (TrimSpace(line).empty()) {
      finish();
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') continue;  // a continuation line
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Debian compares field names without regard to case; dpkg writes them
    // capitalised.
    const std::string key = ToLowerAscii(line.substr(0, colon));
    // Example: "Status: install ok installed" gives key "status" and value "install ok installed",
    // the exact form ParseInstalledPackages compares.
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "package") {
      current.name = std::string(value);
    } else if (key == "architecture") {
      current.architecture = std::string(value);
    } else if (key == "maintainer") {
      current.maintainer = std::string(value);
    } else if (key == "version") {
      current.version = std::string(value);
    } else if (key == "installed-size") {
      current.installed_size = std::string(value);
    } else if (key == "status") {
      current.status = std::string(value);
    }
  }
  finish();
  return packages;
}

std::vector<PackageDatabase::Package> PackageDatabase::ParseInstalledPackages(
    std::string_view status) {
  std::vector<Package> packages = ParseStatus(status);
  // The comparison is exact, so any other state, such as "deinstall ok config-files", drops the
  // package.
  std::erase_if(packages, [](const Package& package) { return package.status != kInstalled; });
  return packages;
}

std::optional<std::string> PackageDatabase::ReadStatus() const {
  // One byte over the cap tells an oversized file from one that fits; a cut
  // file would drop packages and read as their removal.
  const std::size_t limit = status_max_bytes_ == std::numeric_limits<std::size_t>::max()
                                ? status_max_bytes_
                                : status_max_bytes_ + 1;
  // The read limit is the cap plus one byte, except when the cap is the largest size_t, where
  // adding one would wrap to zero. Example: a cap of 10 reads up to 11 bytes, and an 11-byte
  // result is refused below.
  auto text = ReadTextFile(root_.Path(std::string(kDpkg) + "/status"), limit);
  if (text && text->size() > status_max_bytes_) return std::nullopt;
  return text;
}

std::vector<std::filesystem::path> PackageDatabase::InfoFilePaths(const Package& package,
                                                                  std::string_view suffix) const {
  std::vector<std::filesystem::path> paths;
  if (!IsDebianPackageName(package.name)) return paths;
  const std::string stem = std::string(kDpkg) + "/info/" + package.name;
  if (IsDebianArchitectureName(package.architecture)) {
    // Example: name "libc6", architecture "amd64" and suffix ".list" give info/libc6:amd64.list
    // first, then info/libc6.list, both under the host root. An empty architecture yields only the
    // second.
    paths.push_back(root_.Path(stem + ":" + package.architecture + std::string(suffix)));
  }
  paths.push_back(root_.Path(stem + std::string(suffix)));
  return paths;
}

std::optional<std::vector<PackageDatabase::ListedPackage>> PackageDatabase::ListPackages() const {
  const auto status = ReadStatus();
  if (!status) return std::nullopt;
  std::vector<ListedPackage> listed;
  for (Package& package : ParseStatus(*status)) {
    std::optional<Clock::WallTime> modified;
    // All paragraphs are listed here, not only installed ones. The first candidate that is a
    // regular file supplies the time, and a package with neither candidate still appears, without
    // a time.
    for (const auto& path : InfoFilePaths(package, ".list")) {
      modified = RegularFileModified(path);
      if (modified) break;
    }
    listed.push_back(ListedPackage{std::move(package), modified});
  }
  return listed;
}

std::optional<std::string> PackageDatabase::ReadInfoFile(const Package& package,
                                                         std::string_view suffix) const {
  // Returns the first candidate that ReadTextFile reads within 64 MiB; a candidate that fails
  // falls through to the next.
  for (const auto& path : InfoFilePaths(package, suffix)) {
    if (auto text = ReadTextFile(path, kInfoMaxBytes)) return text;
  }
  return std::nullopt;
}

void PackageDatabase::RefreshIfChanged() {
  struct stat st {};
  const auto status_path = root_.Path(std::string(kDpkg) + "/status");
  // A status file that cannot be stat'ed empties the index and forgets the stamp, so the next
  // successful stat always rebuilds.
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
  // The stamp is set before the rebuild. An oversized or unreadable status file parses as empty
  // below and is not read again until its size or time changes.
  status_stamp_ = stamp;

  packages_ = ParseInstalledPackages(ReadStatus().value_or(""));
  index_.clear();
  // Each non-empty .list line is an absolute path such as "/bin/sleep", directories included, and
  // gets one (hash, package position) entry.
  for (std::uint32_t i = 0; i < packages_.size(); ++i) {
    const auto list = ReadInfoFile(packages_[i], ".list");
    if (!list) continue;
    for (const std::string_view line : SplitLines(*list)) {
      if (!line.empty()) index_.emplace_back(PathHash(line), i);
    }
  }
  // Sorting the pairs groups equal hashes for equal_range in FindExact. shrink_to_fit returns the
  // spare capacity of a vector that can hold well over 100,000 entries.
  std::sort(index_.begin(), index_.end());
  index_.shrink_to_fit();
}

std::optional<PackagedFile> PackageDatabase::FindExact(std::string_view path) const {
  // Relative paths are never found, because every .list line, and so every hashed path, starts
  // with '/'.
  if (!path.starts_with('/')) return std::nullopt;
  const std::string_view relative = path.substr(1);  // md5sums lines lack the leading "/"
  // The comparator looks only at the hash, so the range also holds colliding paths of other
  // packages; each candidate is confirmed below.
  const auto range = std::equal_range(
      index_.begin(), index_.end(), std::pair<std::uint32_t, std::uint32_t>{PathHash(path), 0},
      [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = range.first; it != range.second; ++it) {
    const Package& package = packages_[it->second];
    const auto sums = ReadInfoFile(package, ".md5sums");
    if (!sums) continue;
    for (const std::string_view line : SplitLines(*sums)) {
      // "<32 hex digits>  <path>"; anything else is skipped.
      if (line.size() < kMd5HexDigits + 3 || line.substr(kMd5HexDigits, 2) != "  ") continue;
      // Example: for "/bin/sleep", the line must end in "  bin/sleep". Paths that are in .list but
      // absent from md5sums, such as directories, never match.
      if (line.substr(kMd5HexDigits + 2) != relative) continue;
      const std::string_view digest = line.substr(0, kMd5HexDigits);
      if (!IsHex(digest)) continue;
      std::string md5(digest);
      // Adding 32 turns ASCII 'A'-'F' into 'a'-'f', giving the lower-case digest that PackagedFile
      // promises.
      std::transform(md5.begin(), md5.end(), md5.begin(),
                     [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
      // dpkg_path is the path as it was looked up, so a hit found through the alias reports the
      // alias.
      return PackagedFile{package.name, package.maintainer, std::move(md5), std::string(path)};
    }
  }
  return std::nullopt;
}

std::optional<PackagedFile> PackageDatabase::FindOwner(std::string_view path) {
  std::lock_guard lock(mutex_);
  RefreshIfChanged();
  if (auto owner = FindExact(path)) return owner;
  if (const auto alias = MergedUsrAlias(path)) return FindExact(*alias);
  return std::nullopt;
}

}  // namespace kestrune::platform
