/*
 * Returns an empty string for every path; the argument is never read.
 */
#include "Core/platform/files/file_version.h"

namespace kestrune::platform {

std::string FileVersionString(const std::filesystem::path& /*path*/) { return ""; }

}  // namespace kestrune::platform
