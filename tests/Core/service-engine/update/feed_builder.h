#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "update_manifest.pb.h"

namespace kestrune::testing {

class FeedSigningKey;
class ZipBuilder;

// An update feed in a folder, for a fake server's ServeFolder: packages at
// their relative URLs and "manifest.pb" at the top, written from the
// generated Manifest, with its signature "manifest.pb.sig" beside it. Components added here carry the raw 32-byte SHA-256
// and the size of their package; tests change anything else through the
// returned entry (install settings, id, a wrong digest) before Write().
//
// Threading: one thread.
class FeedBuilder {
 public:
  // Creates `folder` when missing. The manifest starts with `channel`.
  explicit FeedBuilder(std::filesystem::path folder, std::string channel = "stable");

  const std::filesystem::path& Folder() const { return folder_; }
  kestrune::update::Manifest& Manifest() { return manifest_; }

  // Writes `bytes` to Folder() / `relative` (parents created) and returns
  // their raw digest.
  std::string WriteFile(const std::string& relative, std::string_view bytes) const;

  // Adds an entry whose package `bytes` are served at `package_url`
  // (relative to the folder). The reference stays valid while the builder
  // lives.
  kestrune::update::Component& Add(kestrune::update::ComponentName name, std::string version,
                                   std::string package_url, std::string_view bytes);
  // The same with the zip that `zip` builds.
  kestrune::update::Component& AddZip(kestrune::update::ComponentName name, std::string version,
                                      std::string package_url, const ZipBuilder& zip);

  // Writes "manifest.pb" from Manifest(), replacing the last one, and its
  // signature "manifest.pb.sig" by `key` (FeedSigningKey::Feed() unless
  // given).
  void Write() const;
  void WriteSignedBy(const FeedSigningKey& key) const;
  // Writes "manifest.pb" and removes its signature.
  void WriteUnsigned() const;

  // The 32 raw bytes of the SHA-256 of `bytes`, as the manifest holds it.
  static std::string RawSha256(std::string_view bytes);

 private:
  std::filesystem::path folder_;
  kestrune::update::Manifest manifest_;
};

}  // namespace kestrune::testing
