#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/openssl_handles.h"

namespace kestrune::testing {

// An Ed25519 key pair made in code, standing in for a feed publisher's
// signing key: it signs manifests as `openssl pkeyutl -sign -rawin` does
// and gives its public key in the PEM form the service trusts.
//
// Threading: Sign and the accessors may run on any thread once built.
class FeedSigningKey {
 public:
  // A fresh key pair.
  FeedSigningKey();

  // The key every FeedBuilder signs with, and that UpdateTestRig and the
  // end-to-end fixtures install as trusted.
  static const FeedSigningKey& Feed();

  // "-----BEGIN PUBLIC KEY-----..." and "-----BEGIN PRIVATE KEY-----...".
  const std::string& PublicPem() const { return public_pem_; }
  const std::string& PrivatePem() const { return private_pem_; }

  // The 64-byte signature of `message`.
  std::string Sign(std::string_view message) const;

  // Writes PublicPem() to <data folder>/config/update-keys/<name> with mode
  // 0644, the folders made 0755, as an administrator installs a key.
  void InstallIn(const std::filesystem::path& data_folder, const std::string& name = "feed.pem") const;

 private:
  OpenSslPtr<EVP_PKEY> key_;
  std::string public_pem_;
  std::string private_pem_;
};

}  // namespace kestrune::testing
