#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update_manifest.pb.h"

namespace Kestrune {

// What an update may touch. Manifests come from a feed, and the service
// that installs them runs as root, so a target must lie inside the
// product's own folders and a stopped or started service must be one of
// the product's: a manifest could otherwise overwrite any file (leaving a
// ".bak" beside it) or stop any service. The in-process update checks every
// plan entry before it fetches anything; the updater checks its records
// again before it stops anything.
//
// Threading: free functions without state; any thread.

// The target as an update installs it: a relative one joined to
// `install_root`, then weakly canonical (links and "." and ".." resolved
// as far as the path exists), or unchanged when that cannot be computed.
// An empty target stays empty.
std::filesystem::path ResolveInstallTarget(const std::filesystem::path& target,
                                           const std::filesystem::path& install_root);

// True when `resolved` (see ResolveInstallTarget) lies strictly below the
// canonical `install_root` or the canonical `data_folder`, compared path
// component by path component, never as text. A folder that is a file
// system's root, or empty, confines nothing and is not counted.
bool IsInstallTargetAllowed(const std::filesystem::path& resolved,
                            const std::filesystem::path& install_root,
                            const std::filesystem::path& data_folder);

// "KestruneService" or "KestruneLHMService", exactly as written.
bool IsProductServiceName(std::string_view name);

// Why an entry is refused: the message of the terminal event and result,
// and the ERROR line that explains it.
struct InstallRefusal {
  std::string message;
  std::string log_line;
};

// Checks one manifest entry, named `label` in the texts: its install
// target (an empty one is left to the installation step, which reports it
// missing), then every name of its stop and start lists. Nothing when the
// entry is allowed.
std::optional<InstallRefusal> CheckComponentAllowed(const kestrune::update::Component& component,
                                                    std::string_view label,
                                                    const std::filesystem::path& install_root,
                                                    const std::filesystem::path& data_folder);

}  // namespace Kestrune
