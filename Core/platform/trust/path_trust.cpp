/*
 * Checks that a path and its ancestors are owned by root or a given user and cannot be written by
 * group or others. IsTrustedFile runs CheckChain over the lexical path, then runs it again over
 * the link-resolved path when that differs. IsPrivateFolder checks a single directory on its own.
 */
#include "Core/platform/trust/path_trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "Core/platform/base/file_system.h"

namespace kestrune::platform {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kGroupOrOtherWrite = S_IWGRP | S_IWOTH;

// Checks `path` and its ancestors lexically, without following links.
bool CheckChain(const fs::path& start, uid_t euid, std::string& reason) {
  // Normalising removes "." and ".." lexically, so "/a/b/../c" checks /a/c and never /a/b.
  fs::path current = start.lexically_normal();
  bool is_leaf = true;
  for (;;) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      reason = current.string() + ": " + SystemErrorText(errno);
      return false;
    }
    // A link's own mode is always 0777; the folder holding it decides who
    // could replace it, and that folder is checked next.
    if (!S_ISLNK(info.st_mode)) {
      if (info.st_uid != 0 && info.st_uid != euid) {
        reason = current.string() + ": owned by uid " + std::to_string(info.st_uid);
        return false;
      }
      // The leaf gets no sticky exemption: a file inside /tmp passes only when it is not itself
      // writable by group or others.
      const bool sticky_root_folder =
          !is_leaf && S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
      if ((info.st_mode & kGroupOrOtherWrite) != 0 && !sticky_root_folder) {
        reason = current.string() + ": writable by group or others";
        return false;
      }
    }
    const fs::path parent = current.parent_path();
    // The walk ends at "/", whose parent is itself, or, for a relative path, when no parent is
    // left.
    if (parent == current || parent.empty()) return true;
    current = parent;
    is_leaf = false;
  }
}

}  // namespace

bool IsTrustedFile(const fs::path& file, uid_t euid, std::string& reason) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  if (ec) {
    reason = file.string() + ": " + ec.message();
    return false;
  }
  if (!CheckChain(absolute, euid, reason)) return false;
  // canonical resolves every link; when its result equals the normalised path, there was no link
  // to check.
  const fs::path resolved = fs::canonical(absolute, ec);
  if (ec) {
    reason = absolute.string() + ": " + ec.message();
    return false;
  }
  if (resolved == absolute.lexically_normal()) return true;
  return CheckChain(resolved, euid, reason);
}

bool IsPrivateFolder(const fs::path& folder, uid_t euid, std::string& reason) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    reason = folder.string() + ": " + SystemErrorText(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    reason = folder.string() + ": not a real directory";
    return false;
  }
  // Unlike IsTrustedFile, this check refuses root ownership and does not look at the folder's
  // ancestors.
  if (info.st_uid != euid) {
    reason = folder.string() + ": owned by uid " + std::to_string(info.st_uid);
    return false;
  }
  if ((info.st_mode & kGroupOrOtherWrite) != 0) {
    reason = folder.string() + ": writable by group or others";
    return false;
  }
  return true;
}

}  // namespace kestrune::platform
