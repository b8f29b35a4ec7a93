/*
 * Joins host paths onto a configurable root, so readers can be pointed at a captured tree instead
 * of the real machine.
 */
#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

HostRoot::HostRoot(std::filesystem::path root) : root_(std::move(root)) {
  // An empty root acts as the real machine.
  if (root_.empty()) root_ = "/";
}

HostRoot HostRoot::FromEnvironment(const Environment& env) {
  if (auto root = env.Get("KESTRUNE_HOST_ROOT"); root && !root->empty()) {
    return HostRoot(*root);
  }
  return HostRoot("/");
}

std::filesystem::path HostRoot::Path(std::string_view host_path) const {
  std::string_view relative = host_path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return root_ / std::filesystem::path(relative);
}

}  // namespace kestrune::platform
