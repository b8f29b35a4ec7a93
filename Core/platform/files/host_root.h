#pragma once

#include <filesystem>
#include <string_view>

#include "Core/platform/base/environment.h"

namespace kestrune::platform {

// The root under which readers find /proc, /sys, /dev and /etc. It is "/" on
// a real machine; tests and fixture runs point it at a captured tree.
//
// Threading: immutable after construction; safe to share.
class HostRoot {
 public:
  // A root at `root` ("/" for the real machine).
  explicit HostRoot(std::filesystem::path root = "/");

  // "/" unless KESTRUNE_HOST_ROOT is set and not empty.
  static HostRoot FromEnvironment(const Environment& env = SystemEnvironment());

  // Root + an absolute host path: Path("/proc/stat") is "<root>/proc/stat".
  std::filesystem::path Path(std::string_view host_path) const;

  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace kestrune::platform
