/*
 * Runs a throwaway certificate authority for TLS tests. The constructor makes a self-signed P-256
 * CA and keeps only its certificate and key as PEM text. IssueLeaf parses both back, creates a new
 * key and a server certificate for the given DNS names and IP addresses, and signs it with the CA
 * key. It returns the leaf-then-CA chain with the leaf key. The helpers in the anonymous namespace
 * wrap OpenSSL calls and turn each failure into a std::runtime_error through ThrowOpenSslError.
 */
#include "tests/support/test_certificate_authority.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "tests/support/openssl_handles.h"

namespace kestrune::testing {
namespace {

using CaX509Ptr = OpenSslPtr<X509>;
using CaPkeyPtr = OpenSslPtr<EVP_PKEY>;

constexpr long kCertificateDaySeconds = 24L * 60 * 60;

[[noreturn]] void ThrowCertificateError(const std::string& what) {
  ThrowOpenSslError("test certificate authority: " + what);
}

CaPkeyPtr NewP256Key() {
  CaPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) ThrowCertificateError("EC key generation");
  return key;
}

// Copies what a memory BIO holds; the BIO keeps ownership of its buffer, which goes away with it.
std::string BioText(BIO* bio) {
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio, &memory);
  return memory != nullptr ? std::string(memory->data, memory->length) : std::string();
}

std::string CertificateToPem(X509* cert) {
  OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) ThrowCertificateError("certificate PEM");
  return BioText(bio.get());
}

std::string KeyToPem(EVP_PKEY* key) {
  OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ThrowCertificateError("key PEM");
  }
  return BioText(bio.get());
}

CaX509Ptr CertificateFromPem(const std::string& pem) {
  // The BIO reads pem in place, so pem must outlive it; both live only within this call.
  OpenSslPtr<BIO> bio = OpenSslTextBio(pem);
  CaX509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) ThrowCertificateError("reading the CA certificate");
  return cert;
}

CaPkeyPtr KeyFromPem(const std::string& pem) {
  OpenSslPtr<BIO> bio = OpenSslTextBio(pem);
  CaPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) ThrowCertificateError("reading the CA key");
  return key;
}

// A certificate for `key` named `common_name`, valid from a day ago for a
// year, with a random serial; the issuer and extensions are the caller's.
CaX509Ptr NewCertificate(EVP_PKEY* key, const std::string& common_name) {
  CaX509Ptr cert(X509_new());
  if (!cert) ThrowCertificateError("X509_new");
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    ThrowCertificateError("serial");
  }
  // Shifting clears the top bit and or-ing 1 makes the serial odd, so a random 0 becomes 1 and
  // 0xFFFFFFFFFFFFFFFF becomes 0x7FFFFFFFFFFFFFFF.
  serial = (serial >> 1) | 1;  // positive and never zero
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version value 2 is X.509 v3, which the extensions added later need; notBefore is set one day
  // before now and notAfter 365 days after.
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kCertificateDaySeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365 * kCertificateDaySeconds) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    ThrowCertificateError("certificate fields");
  }
  return cert;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject in the context let hash compute the subject key identifier from the
  // subject's public key and let keyid:always copy the issuer's identifier, so the subject key
  // must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) ThrowCertificateError("extension " + value);
  const int added = X509_add_ext(cert, extension, -1);
  // X509_add_ext stores its own copy, so this extension is freed whether or not adding succeeded.
  X509_EXTENSION_free(extension);
  if (added != 1) ThrowCertificateError("adding extension " + value);
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name) {
  CaPkeyPtr key = NewP256Key();
  CaX509Ptr cert = NewCertificate(key.get(), common_name);
  // Issuer equals subject, and the certificate passes itself as its own issuer to AddExtension,
  // which makes the CA self-signed.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) {
    ThrowCertificateError("issuer");
  }
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes after every field and extension, since any change made later would not be
  // covered by the signature.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) ThrowCertificateError("signing the CA");
  certificate_pem_ = CertificateToPem(cert.get());
  private_key_pem_ = KeyToPem(key.get());
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

TestCertificateAuthority::Leaf TestCertificateAuthority::IssueLeaf(
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const {
  if (dns_names.empty() && ip_addresses.empty()) {
    throw std::invalid_argument("test certificate authority: a leaf needs a name");
  }
  // No OpenSSL objects are kept between calls: each IssueLeaf rebuilds the CA certificate and key
  // from the stored PEM, which is why the method can be const.
  CaX509Ptr ca_cert = CertificateFromPem(certificate_pem_);
  CaPkeyPtr ca_key = KeyFromPem(private_key_pem_);
  CaPkeyPtr key = NewP256Key();
  // The common name is the first DNS name, or the first IP address when no DNS names are given.
  CaX509Ptr cert = NewCertificate(key.get(), dns_names.empty() ? ip_addresses.front() : dns_names.front());
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) != 1) {
    ThrowCertificateError("issuer");
  }
  std::string alt_names;
  for (const std::string& name : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& ip : ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
  // keyid:always copies the CA's subject key identifier, which the constructor added.
  AddExtension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, alt_names);
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) ThrowCertificateError("signing the leaf");

  Leaf leaf;
  leaf.certificate_chain_pem = CertificateToPem(cert.get()) + certificate_pem_;
  leaf.private_key_pem = KeyToPem(key.get());
  return leaf;
}

}  // namespace kestrune::testing
