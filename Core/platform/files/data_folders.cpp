/*
 * Chooses the data root from environment variables and the elevation probe, and creates folder
 * chains. New levels inside the product folder get fixed modes. ProductFolder builds on
 * ProgramDataFolder, and the two-argument CreateFolders asks ProductFolder, using the real
 * environment, which levels to chmod.
 */
#include "Core/platform/files/data_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace kestrune::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kUiFolderMode = 0755;
constexpr mode_t kDefaultFolderMode = 0777;  // narrowed by the umask

// True when `path` equals `root` or lies below it, comparing normalised
// lexical forms (no symlink resolution: the folders may not exist yet).
bool IsAtOrBelow(const fs::path& path, const fs::path& root) {
  // An empty root matches nothing, so when there is no product folder no level is chmodded.
  if (root.empty()) return false;
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto pi = p.begin();
  // Walks the root's components in step with the path's, comparing case-sensitively. For example,
  // root /a/b with path /a/b/c matches on "/", "a" and "b" and returns true, while path /a returns
  // false when "b" meets the path's end.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> ProgramDataFolder(const Environment& env,
                                          const ElevationProbe& elevation) {
  if (auto value = env.Get("ProgramData"); value && !value->empty()) {
    fs::path p(*value);
    if (p.is_relative()) {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      // A relative $ProgramData gives nothing when the current folder cannot be read, rather than
      // a path relative to an unknown place.
      if (ec) return std::nullopt;
      p = cwd / p;
    }
    return p.lexically_normal();
  }
  if (elevation.IsElevated()) return fs::path("/var/lib");
  // A relative XDG_DATA_HOME is skipped, and the HOME fallback is used instead.
  if (auto xdg = env.Get("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  if (auto home = env.Get("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<fs::path> ProductFolder(const Environment& env,
                                      const ElevationProbe& elevation) {
  auto root = ProgramDataFolder(env, elevation);
  if (!root) return std::nullopt;
  return *root / kProductFolderName;
}

bool CreateFolders(const fs::path& path, const fs::path& product_folder,
                   std::error_code& ec) {
  ec.clear();
  if (path.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // Walk up to the first level that exists, then create downwards.
  std::vector<fs::path> missing;
  fs::path current = path.lexically_normal();
  // The walk ends at the first existing level or when parent_path stops changing (at "/"). For a
  // relative path such as "a/b", it ends when the parent becomes empty.
  while (!current.empty()) {
    std::error_code stat_ec;
    const auto status = fs::symlink_status(current, stat_ec);
    if (fs::exists(status)) {
      // A symlink to a folder is accepted like a folder.
      if (!fs::is_directory(current, stat_ec)) {
        ec = stat_ec ? stat_ec : std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      break;
    }
    missing.push_back(current);
    const fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const fs::path& level = *it;
    // 0777 lets the umask decide the mode of levels outside the product folder.
    if (::mkdir(level.c_str(), kDefaultFolderMode) != 0) {
      if (errno == EEXIST && fs::is_directory(level)) continue;  // raced
      ec = std::error_code(errno, std::system_category());
      return false;
    }
    // Only levels created by this call are chmodded. A failed chmod returns the error but leaves
    // the new folder, and any levels created before it, in place.
    if (IsAtOrBelow(level, product_folder)) {
      const mode_t mode = level.filename() == "ui" ? kUiFolderMode : kPrivateFolderMode;
      if (::chmod(level.c_str(), mode) != 0) {
        ec = std::error_code(errno, std::system_category());
        return false;
      }
    }
  }
  return true;
}

bool CreateFolders(const fs::path& path, std::error_code& ec) {
  const fs::path product = ProductFolder().value_or(fs::path());
  return CreateFolders(path, product, ec);
}

}  // namespace kestrune::platform
