#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/base/elevation.h"
#include "Core/platform/base/environment.h"

namespace kestrune::platform {

// Local endpoints keep their Windows pipe names ("\\.\pipe\NAME") in the
// code. On Linux each one is an AF_UNIX socket file <product folder>/pipes/NAME
// inside a private folder.
//
// Threading: free functions without shared state.

inline constexpr std::string_view kPipeNamePrefix = "\\\\.\\pipe\\";
inline constexpr const char* kPipesFolderName = "pipes";

// A socket path, or the reason there is none.
struct PipePathResult {
  std::optional<std::filesystem::path> path;
  std::string error;  // set exactly when `path` is empty
};

// Maps "\\.\pipe\NAME" to <product_folder>/pipes/NAME. Fails when the name
// lacks the prefix, NAME is empty, ".", "..", or holds '/' or a NUL, or the
// resulting path is longer than an AF_UNIX address holds (107 bytes).
PipePathResult PipeSocketPath(std::string_view pipe_name,
                              const std::filesystem::path& product_folder);

// As above, with the product folder of `env` (ProductFolder()). Fails when
// there is no data root.
PipePathResult PipeSocketPath(std::string_view pipe_name,
                              const Environment& env = SystemEnvironment(),
                              const ElevationProbe& elevation = SystemElevationProbe());

// True when `folder` may hold our sockets: lstat shows a real directory
// (not a symlink), owned by the effective uid, with no group or other
// permission bits. Otherwise false and `error` says why.
bool CheckPipesFolder(const std::filesystem::path& folder, std::string& error);

// Creates `folder` with mode 0700 when it is missing (missing parents up to
// and including the product folder, its parent, get 0700 as well), then
// applies CheckPipesFolder. An existing folder is never changed.
bool EnsurePipesFolder(const std::filesystem::path& folder, std::string& error);

}  // namespace kestrune::platform
