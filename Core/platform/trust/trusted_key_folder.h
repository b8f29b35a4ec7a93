#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Core/platform/trust/ed25519_public_key.h"

namespace kestrune::platform {

// A key file the folder held but that was not taken, and why.
struct IgnoredKeyFile {
  std::filesystem::path path;
  std::string reason;
};

// The Ed25519 public keys of one folder of "*.pem" files, one key per file.
struct TrustedKeyFolder {
  std::vector<Ed25519PublicKey> keys;
  std::vector<IgnoredKeyFile> ignored;
};

// A key file may hold a PEM key and a comment or two, nothing larger.
inline constexpr std::uint64_t kMaxKeyFileBytes = 64 * 1024;

// Reads every "*.pem" file directly in `folder`. A key is taken only when
// nobody but root and `euid` can have planted or changed it: the folder,
// the file and every folder above them must be owned by root or `euid`
// and not be writable by group or others (IsTrustedFile, which judges a
// link with its target), and the file must be a regular file. A file
// that fails, is larger than kMaxKeyFileBytes or holds no Ed25519 public
// key is listed in `ignored`; a folder that fails is listed there itself,
// and none of its files is read. A missing folder gives neither keys nor
// ignored files. Files are read in name order.
//
// Threading: no shared state; any thread.
TrustedKeyFolder LoadTrustedKeyFolder(const std::filesystem::path& folder, uid_t euid);

}  // namespace kestrune::platform
