#include "tests/support/fake_cloud_rig.h"

#include <utility>

#include "tests/support/fake_environment.h"

namespace kestrune::testing {
namespace {

FakeCloudServer::TlsIdentity CloudHostIdentity(const TestCertificateAuthority& authority) {
  TestCertificateAuthority::Leaf leaf =
      authority.IssueLeaf({FakeCloudRig::kHost, "localhost"}, {"127.0.0.1"});
  return {std::move(leaf.certificate_chain_pem), std::move(leaf.private_key_pem)};
}

}  // namespace

// authority_ is declared before server_, so it is already built when CloudHostIdentity reads it
// here.
FakeCloudRig::FakeCloudRig(bool open_gate)
    : server_(std::make_unique<FakeCloudServer>(CloudHostIdentity(authority_))) {
  options_.gate = open_gate ? &ProcessOpenGate() : nullptr;
  options_.ca_bundle_pem = authority_.CertificatePem();
  options_.connect_to = {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server_->Port())};
  options_.use_environment_proxy = false;
}

FakeCloudRig::~FakeCloudRig() = default;

const platform::OutboundNetworkGate& FakeCloudRig::ProcessOpenGate() {
  // The gate reads its environment once, when it is built.
  static const platform::OutboundNetworkGate gate(
      FakeEnvironment{{"KESTRUNE_ALLOW_EXTERNAL_NETWORK", "1"}});
  return gate;
}

}  // namespace kestrune::testing
