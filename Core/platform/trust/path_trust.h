#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kestrune::platform {

// Checks before a privileged process runs a file or hands a folder to a
// child, so that nobody but root and the service's own user can have
// planted or swapped it.

// True when `file` and every folder from it up to "/" are owned by root or
// by `euid` and cannot be written by group or others. A root-owned folder
// with the sticky bit (such as /tmp) is accepted as an ancestor. Symbolic
// links along the way are judged by the folder that holds them, and the
// resolved path must pass the same test. The execute bit is not required.
// On false, `reason` names the first offending path.
bool IsTrustedFile(const std::filesystem::path& file, uid_t euid, std::string& reason);

// True when `folder` is a real directory (lstat, not a symlink), owned by
// `euid`, that neither group nor others can write. On false, `reason` says
// why.
bool IsPrivateFolder(const std::filesystem::path& folder, uid_t euid, std::string& reason);

}  // namespace kestrune::platform
