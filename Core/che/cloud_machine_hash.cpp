/*
 * Gives the machine a stable pseudonym: SHA-256 over a 32-byte installation salt followed by the
 * machine id. Salt() loads the salt once from the registry as 64 hex digits, or makes a random one
 * and writes it back. HashOf, SaltHex and ForStoredIdentity all go through it.
 */
#include "Core/che/cloud_machine_hash.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "Core/database/identity_loaders.h"
#include "Core/platform/trust/sha256.h"

namespace Kestrune::CHE {
namespace {

constexpr char kSaltHexDigits[] = "0123456789abcdef";

int SaltHexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Either case is accepted, but the text must be exactly 64 digits. On failure the salt may already
// be partly written; the caller then overwrites all of it with fresh random bytes.
bool ParseSaltHex(const std::string& text, std::array<std::uint8_t, 32>& salt) {
  if (text.size() != salt.size() * 2) return false;
  for (std::size_t i = 0; i < salt.size(); ++i) {
    const int high = SaltHexDigitValue(text[2 * i]);
    const int low = SaltHexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    salt[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

std::string FormatSaltHex(const std::array<std::uint8_t, 32>& salt) {
  std::string text;
  text.reserve(salt.size() * 2);
  for (std::uint8_t byte : salt) {
    // The high nibble goes first, so byte 0x3c becomes "3c".
    text.push_back(kSaltHexDigits[byte >> 4]);
    text.push_back(kSaltHexDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace

CloudMachineHash::CloudMachineHash(kestrune::platform::RegistryStore& store) : store_(store) {}

CloudMachineHash& CloudMachineHash::Instance() {
  static CloudMachineHash hash(kestrune::platform::SystemRegistryStore());
  return hash;
}

const std::array<std::uint8_t, 32>& CloudMachineHash::Salt() {
  // If the lambda throws, std::call_once leaves the flag unset, so the next call tries again.
  std::call_once(salt_once_, [this] {
    using kestrune::platform::RegistryHive;
    using kestrune::platform::RegistryValue;
    const auto stored = store_.ReadValue(RegistryHive::LocalMachine, kSaltKey, kSaltValue);
    // A stored value of another type, of the wrong length or with a non-hex digit is replaced by a
    // new random salt, which is then written over it in the registry.
    if (stored && stored->type == RegistryValue::Type::String && ParseSaltHex(stored->text, salt_)) {
      return;
    }
    if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
      throw std::runtime_error("no random bytes for the machine hash salt");
    }
    // A salt that cannot be stored still serves this process; the pseudonym
    // then changes at the next start, which is the safe direction.
    store_.WriteString(RegistryHive::LocalMachine, kSaltKey, kSaltValue, FormatSaltHex(salt_));
  });
  return salt_;
}

std::string CloudMachineHash::SaltHex() { return FormatSaltHex(Salt()); }

std::string CloudMachineHash::HashOf(std::string_view machine_id) {
  const auto& salt = Salt();
  // For example, a 10-character id gives 42 hashed bytes: the 32 salt bytes, then the id's bytes.
  std::vector<std::uint8_t> bytes(salt.begin(), salt.end());
  bytes.insert(bytes.end(), machine_id.begin(), machine_id.end());
  return kestrune::platform::Sha256(bytes);
}

std::string CloudMachineHash::ForStoredIdentity(Database::DbOperationsHandler& handler) {
  // The catch also takes a throw from Salt() when no random bytes were available, so a salt
  // failure here ends in kUnknownMachine as well.
  try {
    const auto identity = Database::LoadMachineIdentity(handler);
    if (!identity) return kUnknownMachine;
    return HashOf(identity->machine_id);
  } catch (...) {
    return kUnknownMachine;
  }
}

}  // namespace Kestrune::CHE
