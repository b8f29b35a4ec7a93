/*
 * Builds a path under the data root by splitting the relative sub-path on either separator and
 * appending each level, converted to UTF-8.
 */
#include "Core/service-engine/program_data_path.h"

#include <system_error>

#include "Core/platform/base/utf8.h"
#include "Core/platform/files/data_folders.h"

namespace kestrune::service {

std::filesystem::path ProgramDataPath(std::wstring_view sub_path,
                                      const kestrune::platform::Environment& env,
                                      const kestrune::platform::ElevationProbe& elevation) {
  std::filesystem::path path;
  if (auto root = kestrune::platform::ProgramDataFolder(env, elevation)) {
    path = *root;
  } else {
    std::error_code ec;
    path = std::filesystem::current_path(ec);
    if (ec) path = ".";
  }
  std::size_t start = 0;
  // The <= makes the loop also handle the level after the last separator: for "a/b" the levels are
  // "a" then "b", and start then becomes 4, past the size 3, which ends the loop.
  while (start <= sub_path.size()) {
    std::size_t end = sub_path.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = sub_path.size();
    const std::wstring_view level = sub_path.substr(start, end - start);
    if (!level.empty() && level != L".") path /= kestrune::platform::WideToUtf8(level);
    start = end + 1;
  }
  return path;
}

}  // namespace kestrune::service
