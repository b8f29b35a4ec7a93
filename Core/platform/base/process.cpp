/*
 * Looks up this process's executable through the /proc/self/exe link, and its pid.
 */
#include "Core/platform/base/process.h"

#include <unistd.h>

#include <system_error>

namespace kestrune::platform {

std::optional<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A failed read and an empty target both give nothing.
  if (ec || target.empty()) return std::nullopt;
  return target;
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace kestrune::platform
