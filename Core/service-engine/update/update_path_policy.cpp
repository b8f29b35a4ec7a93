#include "Core/service-engine/update/update_path_policy.h"

#include <system_error>

namespace Kestrune {

namespace fs = std::filesystem;

namespace {

// The folder's weakly canonical form without a trailing separator, so that
// its components compare one for one.
fs::path ConfinementFolder(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  if (ec) canonical = folder.lexically_normal();
  if (!canonical.has_filename() && canonical.has_relative_path()) {
    canonical = canonical.parent_path();
  }
  return canonical;
}

bool IsStrictlyBelowFolder(const fs::path& path, const fs::path& folder) {
  // A root ("/") or an empty folder would admit every path.
  if (folder.empty() || !folder.has_relative_path()) return false;
  auto at = path.begin();
  for (const fs::path& component : folder) {
    if (at == path.end() || *at != component) return false;
    ++at;
  }
  // Strictly below: something after the folder's components, and not an
  // empty trailing component ("<folder>/").
  for (; at != path.end(); ++at) {
    if (!at->empty()) return true;
  }
  return false;
}

}  // namespace

fs::path ResolveInstallTarget(const fs::path& target, const fs::path& install_root) {
  if (target.empty()) return target;
  fs::path joined = target.is_absolute() ? target : install_root / target;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(joined, ec);
  if (ec) return joined;
  return canonical;
}

bool IsInstallTargetAllowed(const fs::path& resolved, const fs::path& install_root,
                            const fs::path& data_folder) {
  if (resolved.empty() || !resolved.is_absolute()) return false;
  // The resolved form may still hold "..", when it could not be made
  // canonical; those must not walk out of a folder that matched as text.
  const fs::path normal = resolved.lexically_normal();
  return IsStrictlyBelowFolder(normal, ConfinementFolder(install_root)) ||
         IsStrictlyBelowFolder(normal, ConfinementFolder(data_folder));
}

bool IsProductServiceName(std::string_view name) {
  return name == "KestruneService" || name == "KestruneLHMService";
}

std::optional<InstallRefusal> CheckComponentAllowed(const kestrune::update::Component& component,
                                                    std::string_view label,
                                                    const fs::path& install_root,
                                                    const fs::path& data_folder) {
  const std::string& target = component.install().target();
  if (!target.empty() &&
      !IsInstallTargetAllowed(ResolveInstallTarget(fs::path(target), install_root), install_root,
                              data_folder)) {
    return InstallRefusal{
        "Install target not allowed for component " + std::string(label),
        "Install target '" + target + "' of component " + std::string(label) +
            " is outside the install root and the data folder"};
  }
  for (const auto* list : {&component.install().stop_services(),
                           &component.install().start_services()}) {
    for (const std::string& service : *list) {
      if (IsProductServiceName(service)) continue;
      return InstallRefusal{"Service not allowed for component " + std::string(label),
                            "Service '" + service + "' of component " + std::string(label) +
                                " is not a service of this product"};
    }
  }
  return std::nullopt;
}

}  // namespace Kestrune
