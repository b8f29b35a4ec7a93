/*
 * Collects the Ed25519 public keys that may sign an update manifest and checks a signature against
 * them. Load adds the built-in PEM key first, when it is given and parses, then every key that
 * LoadTrustedKeyFolder accepts from config/update-keys. Each rejected file gets a warning.
 * Verifies accepts a signature when any one key verifies it.
 */
#include "Core/service-engine/update/update_key_ring.h"

#include <algorithm>

#include "Core/platform/trust/trusted_key_folder.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

namespace {

// Warnings go to the service_engine category.
void KeyRingWarn(const std::string& text) {
  Logger::Instance().Log(LogCategory::service_engine, LogLevel::WARN, text);
}

}  // namespace

UpdateKeyRing UpdateKeyRing::Load(const std::filesystem::path& data_folder,
                                  std::string_view built_in_pem, uid_t euid) {
  UpdateKeyRing ring;
  if (!built_in_pem.empty()) {
    std::string why;
    if (auto key = kestrune::platform::Ed25519PublicKey::FromPem(built_in_pem, why)) {
      ring.keys_.push_back(std::move(*key));
    } else {
      // A built-in key that fails to parse only warns; the folder's keys are still loaded.
      KeyRingWarn("Built-in update key ignored: " + why);
    }
  }
  kestrune::platform::TrustedKeyFolder folder = kestrune::platform::LoadTrustedKeyFolder(
      data_folder / "config" / kUpdateKeyFolderName, euid);
  for (const kestrune::platform::IgnoredKeyFile& ignored : folder.ignored) {
    KeyRingWarn("Update key " + ignored.path.string() + " ignored: " + ignored.reason);
  }
  // Folder keys follow the built-in one in the ring.
  for (auto& key : folder.keys) ring.keys_.push_back(std::move(key));
  return ring;
}

std::string UpdateKeyRing::BuiltInPem() {
  // The configure step checked that this is the base64 of an Ed25519
  // SubjectPublicKeyInfo, which fits one PEM line.
  const std::string_view body = KESTRUNE_UPDATE_PUBLIC_KEY_BASE64;
  // With no key configured the result is empty, which Load treats as no built-in key.
  if (body.empty()) return {};
  return "-----BEGIN PUBLIC KEY-----\n" + std::string(body) + "\n-----END PUBLIC KEY-----\n";
}

bool UpdateKeyRing::Verifies(std::string_view manifest, std::string_view signature) const {
  // An empty ring verifies nothing, since any_of over no keys is false.
  return std::any_of(keys_.begin(), keys_.end(), [&](const auto& key) {
    return key.Verify(manifest, signature);
  });
}

}  // namespace Kestrune
