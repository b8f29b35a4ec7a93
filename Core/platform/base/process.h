#pragma once

#include <filesystem>
#include <optional>

namespace kestrune::platform {

// The running executable's own path (readlink of /proc/self/exe; always the
// real process entry, never under a host root). Nothing on failure.
std::optional<std::filesystem::path> ExecutablePath();

// The id of this process.
int CurrentProcessId();

}  // namespace kestrune::platform
