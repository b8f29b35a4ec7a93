#include "Core/platform/trust/ed25519_public_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>

namespace kestrune::platform {
namespace {

struct Ed25519BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct Ed25519ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<Ed25519PublicKey> Ed25519PublicKey::FromPem(std::string_view pem, std::string& why) {
  if (pem.size() > INT_MAX) {
    why = "not a PEM public key";
    return std::nullopt;
  }
  const std::unique_ptr<BIO, Ed25519BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* raw = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // A failed read leaves its reasons on this thread's error queue, where a
  // later TLS handshake of the same thread would find them.
  ERR_clear_error();
  if (raw == nullptr) {
    why = "not a PEM public key";
    return std::nullopt;
  }
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    why = "not an Ed25519 public key";
    return std::nullopt;
  }
  return Ed25519PublicKey(std::move(key));
}

bool Ed25519PublicKey::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kSignatureBytes) return false;
  const std::unique_ptr<EVP_MD_CTX, Ed25519ContextFree> context(EVP_MD_CTX_new());
  if (!context) return false;
  // Ed25519 hashes inside the algorithm: no digest is named, and the whole
  // message goes to one call.
  bool valid = EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
               EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace kestrune::platform
