#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace kestrune::platform {

// An Ed25519 public key, read from PEM ("-----BEGIN PUBLIC KEY-----", the
// SubjectPublicKeyInfo form `openssl pkey -pubout` writes), that checks
// signatures of whole messages (Ed25519 as `openssl pkeyutl -sign -rawin`
// makes them: 64 bytes, no prehash).
//
// Threading: immutable after construction; Verify may run on any number of
// threads at once. Copies share the one key.
class Ed25519PublicKey {
 public:
  static constexpr std::size_t kSignatureBytes = 64;

  // The key of `pem`; nothing when the text holds no public key or one of
  // another algorithm, with `why` telling which ("not a PEM public key",
  // "not an Ed25519 public key").
  static std::optional<Ed25519PublicKey> FromPem(std::string_view pem, std::string& why);

  // True when `signature` is this key's valid signature of `message`.
  // A signature of any other length than 64 bytes is false.
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  explicit Ed25519PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace kestrune::platform
