#include "tests/Core/service-engine/update/feed_signing_key.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>

#include "tests/support/temp_dir.h"

namespace kestrune::testing {

namespace {

std::string SigningBioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

struct SigningContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

FeedSigningKey::FeedSigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!key_) ThrowOpenSslError("Ed25519 key generation failed");
  const OpenSslPtr<BIO> public_bio(BIO_new(BIO_s_mem()));
  const OpenSslPtr<BIO> private_bio(BIO_new(BIO_s_mem()));
  if (!public_bio || !private_bio || PEM_write_bio_PUBKEY(public_bio.get(), key_.get()) != 1 ||
      PEM_write_bio_PrivateKey(private_bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    ThrowOpenSslError("Ed25519 key export failed");
  }
  public_pem_ = SigningBioText(public_bio.get());
  private_pem_ = SigningBioText(private_bio.get());
}

const FeedSigningKey& FeedSigningKey::Feed() {
  static const FeedSigningKey* const key = new FeedSigningKey();  // never destroyed
  return *key;
}

std::string FeedSigningKey::Sign(std::string_view message) const {
  const std::unique_ptr<EVP_MD_CTX, SigningContextFree> context(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != 64) {
    ThrowOpenSslError("Ed25519 signing failed");
  }
  return signature;
}

void FeedSigningKey::InstallIn(const std::filesystem::path& data_folder, const std::string& name) const {
  namespace fs = std::filesystem;
  const fs::path folder = data_folder / "config" / "update-keys";
  fs::create_directories(folder);
  for (const fs::path& made : {data_folder, data_folder / "config", folder}) {
    fs::permissions(made, fs::perms(0755));
  }
  WriteFile(folder / name, public_pem_);
  fs::permissions(folder / name, fs::perms(0644));
}

}  // namespace kestrune::testing
