#include "tests/Core/service-engine/update/feed_builder.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

#include "Core/platform/trust/sha256.h"
#include "tests/Core/service-engine/update/feed_signing_key.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace kestrune::testing {

FeedBuilder::FeedBuilder(std::filesystem::path folder, std::string channel)
    : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  manifest_.set_channel(std::move(channel));
}

std::string FeedBuilder::WriteFile(const std::string& relative, std::string_view bytes) const {
  testing::WriteFile(folder_ / relative, bytes);
  return RawSha256(bytes);
}

kestrune::update::Component& FeedBuilder::Add(kestrune::update::ComponentName name,
                                              std::string version, std::string package_url,
                                              std::string_view bytes) {
  kestrune::update::Component& component = *manifest_.add_components();
  component.set_name(name);
  component.set_version(std::move(version));
  component.set_sha256(WriteFile(package_url, bytes));
  component.set_size(bytes.size());
  component.set_package_url(std::move(package_url));
  return component;
}

kestrune::update::Component& FeedBuilder::AddZip(kestrune::update::ComponentName name,
                                                 std::string version, std::string package_url,
                                                 const ZipBuilder& zip) {
  return Add(name, std::move(version), std::move(package_url), zip.Build());
}

void FeedBuilder::Write() const { WriteSignedBy(FeedSigningKey::Feed()); }

void FeedBuilder::WriteSignedBy(const FeedSigningKey& key) const {
  const std::string bytes = manifest_.SerializeAsString();
  testing::WriteFile(folder_ / "manifest.pb", bytes);
  testing::WriteFile(folder_ / "manifest.pb.sig", key.Sign(bytes));
}

void FeedBuilder::WriteUnsigned() const {
  testing::WriteFile(folder_ / "manifest.pb", manifest_.SerializeAsString());
  std::filesystem::remove(folder_ / "manifest.pb.sig");
}

std::string FeedBuilder::RawSha256(std::string_view bytes) {
  const std::string hex = platform::Sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (hex.size() != 64) throw std::runtime_error("SHA-256 failed");
  std::string raw;
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  }
  return raw;
}

}  // namespace kestrune::testing
