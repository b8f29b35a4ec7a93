#pragma once

#include <filesystem>
#include <string>

namespace kestrune::platform {

// The version resource of an executable file as "a.b.c.d". Linux programs
// carry no version resource, so the answer is "" for every file, present or
// not; callers treat "" as "no version".
//
// Threading: a free function without shared state.
std::string FileVersionString(const std::filesystem::path& path);

}  // namespace kestrune::platform
