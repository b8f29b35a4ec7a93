#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

#include "Core/platform/base/elevation.h"
#include "Core/platform/base/environment.h"

namespace kestrune::platform {

// The name of the product folder inside the data root.
inline constexpr const char* kProductFolderName = "Kestrune";

// The machine-wide data root (the role %ProgramData% plays on Windows):
//   1. $ProgramData when set and not empty, made absolute against the
//      current folder when relative;
//   2. /var/lib when running as root;
//   3. $XDG_DATA_HOME when it is an absolute path;
//   4. $HOME/.local/share when HOME is set and not empty;
//   5. otherwise nothing, and callers take their own fallback.
std::optional<std::filesystem::path> ProgramDataFolder(
    const Environment& env = SystemEnvironment(),
    const ElevationProbe& elevation = SystemElevationProbe());

// ProgramDataFolder() / "Kestrune", or nothing when there is no data root.
std::optional<std::filesystem::path> ProductFolder(
    const Environment& env = SystemEnvironment(),
    const ElevationProbe& elevation = SystemElevationProbe());

// Creates every missing level of `path`. Levels created at or below
// `product_folder` get mode 0700, except a level named "ui", which gets 0755
// because the web UI files are meant to be readable. Modes are set with
// chmod after mkdir so the umask can neither widen nor narrow them. Folders
// that already exist keep their mode; levels above the product folder get
// the default mode. Returns false and sets `ec` on failure.
bool CreateFolders(const std::filesystem::path& path,
                   const std::filesystem::path& product_folder,
                   std::error_code& ec);

// As above, with the product folder of the real environment (when there is
// none, every created level gets the default mode).
bool CreateFolders(const std::filesystem::path& path, std::error_code& ec);

}  // namespace kestrune::platform
