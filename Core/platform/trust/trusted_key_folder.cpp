#include "Core/platform/trust/trusted_key_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Core/platform/base/file_system.h"
#include "Core/platform/trust/path_trust.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kKeyFileGroupOrOtherWrite = S_IWGRP | S_IWOTH;

// The file's text, read through a descriptor that is checked once more
// after the open, so a file swapped in between the path check and the
// open is refused too. Nothing, with `reason`, when it cannot be used.
std::optional<std::string> ReadTrustedKeyFile(const fs::path& file, uid_t euid, std::string& reason) {
  // A link was judged with its target by IsTrustedFile; the target is
  // opened by its own name, so no link is followed at the open.
  std::error_code ec;
  const fs::path resolved = fs::canonical(file, ec);
  if (ec) {
    reason = ec.message();
    return std::nullopt;
  }
  int error = 0;
  std::optional<OpenedFile> opened = OpenRegularFile(resolved, error);
  if (!opened) {
    reason = error == EINVAL || error == EISDIR || error == ELOOP ? "not a regular file"
                                                                  : SystemErrorText(error);
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(opened->fd.get(), &info) != 0) {
    reason = SystemErrorText(errno);
    return std::nullopt;
  }
  if (info.st_uid != 0 && info.st_uid != euid) {
    reason = "owned by uid " + std::to_string(info.st_uid);
    return std::nullopt;
  }
  if ((info.st_mode & kKeyFileGroupOrOtherWrite) != 0) {
    reason = "writable by group or others";
    return std::nullopt;
  }
  if (opened->size > kMaxKeyFileBytes) {
    reason = "larger than " + std::to_string(kMaxKeyFileBytes) + " bytes";
    return std::nullopt;
  }
  std::optional<std::string> text = ReadOpenedFile(*opened, kMaxKeyFileBytes, error);
  if (!text) reason = SystemErrorText(error);
  return text;
}

}  // namespace

TrustedKeyFolder LoadTrustedKeyFolder(const fs::path& folder, uid_t euid) {
  TrustedKeyFolder out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return out;
  std::string reason;
  if (!fs::is_directory(fs::status(folder, ec))) {
    out.ignored.push_back({folder, "not a folder"});
    return out;
  }
  if (!IsTrustedFile(folder, euid, reason)) {
    out.ignored.push_back({folder, reason});
    return out;
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pem") files.push_back(it->path());
  }
  if (ec) {
    out.ignored.push_back({folder, ec.message()});
    return out;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    reason.clear();
    if (!IsTrustedFile(file, euid, reason)) {
      out.ignored.push_back({file, reason});
      continue;
    }
    const std::optional<std::string> text = ReadTrustedKeyFile(file, euid, reason);
    if (!text) {
      out.ignored.push_back({file, reason});
      continue;
    }
    std::optional<Ed25519PublicKey> key = Ed25519PublicKey::FromPem(*text, reason);
    if (!key) {
      out.ignored.push_back({file, reason});
      continue;
    }
    out.keys.push_back(std::move(*key));
  }
  return out;
}

}  // namespace kestrune::platform
