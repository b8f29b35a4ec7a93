#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/trust/ed25519_public_key.h"

namespace Kestrune {

// The feed's signature of "manifest.pb": 64 raw bytes of Ed25519 over the
// manifest's exact bytes, in the file "manifest.pb.sig" beside it.
inline constexpr const char* kManifestSignatureName = "manifest.pb.sig";
// The trusted keys' folder, below the data folder's "config".
inline constexpr const char* kUpdateKeyFolderName = "update-keys";
// A manifest or signature larger than this is not taken from a feed.
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;

// The public keys whose signature makes a manifest trusted: the one built
// into the program at configure time, if any, and the "*.pem" files of
// <data folder>/config/update-keys that nobody but root and the service's
// own user can have written. The transport is not trusted: a manifest
// names the digests of the code the service installs, so whoever could
// serve one (a local user on a loopback port, a CA the system trusts)
// could otherwise choose that code.
//
// Threading: immutable once loaded; Verifies may run on any thread.
class UpdateKeyRing {
 public:
  // Loads the keys afresh, so a key installed or removed takes effect at
  // the next check. Each key file (or the folder) that is ignored gets one
  // WARN line naming it and why, as does a built-in key that is not an
  // Ed25519 public key. An empty `built_in_pem` means none.
  static UpdateKeyRing Load(const std::filesystem::path& data_folder, std::string_view built_in_pem,
                            uid_t euid);

  // The PEM of the key built in at configure time; empty when none was.
  static std::string BuiltInPem();

  bool Empty() const { return keys_.empty(); }

  // True when one of the keys signed exactly `manifest` with `signature`.
  bool Verifies(std::string_view manifest, std::string_view signature) const;

 private:
  std::vector<kestrune::platform::Ed25519PublicKey> keys_;
};

}  // namespace Kestrune
