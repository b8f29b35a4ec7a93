#pragma once

#include <string>
#include <vector>

namespace kestrune::testing {

// A throwaway EC P-256 certificate authority made in memory with OpenSSL at
// test time, and leaf certificates it signs for the fake TLS server.
//
// Threading: const members may be called from any thread.
class TestCertificateAuthority {
 public:
  struct Leaf {
    std::string certificate_chain_pem;  // the leaf, then the CA
    std::string private_key_pem;
  };

  explicit TestCertificateAuthority(const std::string& common_name = "Kestrune Test CA");
  ~TestCertificateAuthority();

  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA certificate as PEM, for the client's CA bundle.
  const std::string& CertificatePem() const { return certificate_pem_; }

  // A server certificate for DNS names and IP addresses ("127.0.0.1"),
  // valid from a day ago for a year.
  Leaf IssueLeaf(const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses = {}) const;

 private:
  std::string certificate_pem_;
  std::string private_key_pem_;
};

}  // namespace kestrune::testing
