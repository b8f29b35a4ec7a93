#pragma once

#include <filesystem>
#include <string_view>

#include "Core/platform/base/elevation.h"
#include "Core/platform/base/environment.h"

namespace kestrune::service {

// The data root joined with `sub_path`, a relative path whose levels may be
// separated by "\" or "/" ("Kestrune\crash-dumps"); empty levels and "."
// are dropped. The data root is the platform's (ProgramData, /var/lib for
// root, the user's data folder); without one, the current folder. Always
// returns a path.
//
// Threading: safe from any thread.
std::filesystem::path ProgramDataPath(
    std::wstring_view sub_path,
    const kestrune::platform::Environment& env = kestrune::platform::SystemEnvironment(),
    const kestrune::platform::ElevationProbe& elevation =
        kestrune::platform::SystemElevationProbe());

}  // namespace kestrune::service
